#include "testing/router/caller.hpp"

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "tessivo/crypto.hpp"
#include "tessivo/encoding.hpp"

namespace tessivo::test {

namespace {

namespace http = boost::beast::http;

std::optional<nlohmann::json> DecodeJsonObject(std::string_view segment) {
  auto text = Base64URLDecode(segment, TrailingBits::kReject);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // a parse error is "discarded", not an object
  return value;
}

// The value of a header that appears exactly once; a repeated credential header is refused
// rather than guessed at.
std::optional<std::string_view> Single(const http::fields& headers, std::string_view name) {
  if (headers.count(name) != 1) return std::nullopt;
  return headers.find(name)->value();
}

std::optional<std::string_view> SingleNonEmpty(const http::fields& headers, std::string_view name) {
  auto value = Single(headers, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names are matched without regard to case, as HTTP does.
constexpr std::string_view kOrganizationHeader = "X-Quorvex-Organization-Id";
constexpr std::string_view kAppHeader = "X-Quorvex-App-Id";
constexpr std::string_view kKeyHeader = "api_key";
constexpr std::string_view kAuthTypeHeader = "quorvex-auth-type";
constexpr std::string_view kTokenHeader = "authorization";
constexpr std::string_view kCustomerHeader = "X-Customer-Id";

}  // namespace

bool VerifyHS256(std::string_view token, std::string_view secret, std::int64_t now) {
  const auto first = token.find('.');
  const auto second = first == token.npos ? token.npos : token.find('.', first + 1);
  if (second == token.npos || token.find('.', second + 1) != token.npos) return false;
  const std::string_view signed_part = token.substr(0, second);

  auto header = DecodeJsonObject(token.substr(0, first));
  if (!header) return false;
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return false;
  }

  // Strict: each signature has exactly one encoding.
  auto signature = Base64URLDecode(token.substr(second + 1), TrailingBits::kReject);
  const auto mac = HMACSHA256(secret, signed_part);
  if (!signature || signature->size() != mac.size() ||
      CRYPTO_memcmp(signature->data(), mac.data(), mac.size()) != 0) {
    return false;
  }

  auto claims = DecodeJsonObject(token.substr(first + 1, second - first - 1));
  if (!claims) return false;
  auto exp = claims->find("exp");
  return exp != claims->end() && exp->is_number() && exp->get<double>() > static_cast<double>(now);
}

std::optional<Caller> Identify(const http::fields& headers, const Keys& keys) {
  // Behind the gateway: it has checked the caller's key and token and states the identity.
  auto organization = SingleNonEmpty(headers, kOrganizationHeader);
  auto app = SingleNonEmpty(headers, kAppHeader);
  if (organization && app) {
    // '\n' cannot occur in a header value, so no two (organization, app) pairs share a scope.
    return Caller{"gateway", "app:" + std::string(*organization) + '\n' + std::string(*app)};
  }

  const bool key_form = headers.count(kKeyHeader) > 0 || headers.count(kAuthTypeHeader) > 0 ||
                        headers.count(kTokenHeader) > 0;
  if (key_form) {
    auto key = SingleNonEmpty(headers, kKeyHeader);
    auto auth_type = Single(headers, kAuthTypeHeader);
    auto token = SingleNonEmpty(headers, kTokenHeader);
    if (!key || !auth_type || *auth_type != "jwt" || !token) return std::nullopt;
    auto secret = keys.find(*key);
    if (secret == keys.end() || !VerifyHS256(*token, secret->second, UnixNow())) {
      return std::nullopt;
    }
    return Caller{"key", "key:" + std::string(*key)};
  }

  if (auto customer = SingleNonEmpty(headers, kCustomerHeader)) {
    return Caller{"customer", "customer:" + std::string(*customer)};
  }
  return std::nullopt;
}

}  // namespace tessivo::test
