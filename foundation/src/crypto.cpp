#include "tessivo/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "tessivo/encoding.hpp"

namespace tessivo {
namespace {

using json = nlohmann::json;

// SHA-256 fetched once: looking it up on every call takes a lock shared by all threads.
const EVP_MD* SHA256MD() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::optional<json> ParseObject(std::string_view text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A time claim: nullopt when absent or zero; an error when present with another type.
Result<std::optional<double>> TimeClaim(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end()) return std::optional<double>();
  if (!it->is_number()) return Fail(std::string("token: ") + name + " is not a number");
  const double v = it->get<double>();
  if (v == 0) return std::optional<double>();
  return std::optional<double>(v);
}

}  // namespace

// Over the pre-fetched digest, without the lookups HMAC() makes on every call, and with one
// digest context per thread, made on the thread's first call and kept for its life.
std::array<unsigned char, 32> HMACSHA256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  std::array<unsigned char, kBlock> k{};
  std::array<unsigned char, 32> mac{};
  unsigned int len = 0;
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 EVP_MD_CTX_free);
  if (key.size() > kBlock) {
    EVP_DigestInit_ex(ctx.get(), SHA256MD(), nullptr);
    EVP_DigestUpdate(ctx.get(), key.data(), key.size());
    EVP_DigestFinal_ex(ctx.get(), k.data(), &len);
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<unsigned char, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  EVP_DigestInit_ex(ctx.get(), SHA256MD(), nullptr);
  EVP_DigestUpdate(ctx.get(), pad.data(), kBlock);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  EVP_DigestFinal_ex(ctx.get(), mac.data(), &len);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  EVP_DigestInit_ex(ctx.get(), SHA256MD(), nullptr);
  EVP_DigestUpdate(ctx.get(), pad.data(), kBlock);
  EVP_DigestUpdate(ctx.get(), mac.data(), mac.size());
  EVP_DigestFinal_ex(ctx.get(), mac.data(), &len);
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  return mac;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Status VerifyHS256(std::string_view token, std::string_view secret, double now) {
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Fail("token: not three segments");
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("token: not three segments");
  }
  // The header nearly every signer writes, {"alg":"HS256","typ":"JWT"}, is known by its
  // encoding; any other is decoded and read.
  constexpr std::string_view kUsualHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
  if (token.substr(0, dot1) != kUsualHeader) {
    const auto header_text = Base64URLDecode(token.substr(0, dot1));
    if (!header_text) return Fail("token: malformed header");
    const auto header = ParseObject(*header_text);
    if (!header) return Fail("token: malformed header");
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() ||
        alg->get_ref<const std::string&>() != "HS256") {
      return Fail("token: signing method is not HS256");
    }
  }

  const auto signature = Base64URLDecode(token.substr(dot2 + 1));
  if (!signature) return Fail("token: malformed signature");
  const auto mac = HMACSHA256(secret, token.substr(0, dot2));
  if (signature->size() != mac.size() ||
      CRYPTO_memcmp(signature->data(), mac.data(), mac.size()) != 0) {
    return Fail("token: signature is invalid");
  }

  const auto payload_text = Base64URLDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload_text) return Fail("token: malformed claims");
  const auto claims = ParseObject(*payload_text);
  if (!claims) return Fail("token: malformed claims");
  auto exp = TimeClaim(*claims, "exp");
  if (!exp) return Fail(exp.error());
  if (!*exp) return Fail("token: exp is required");
  if (!(now < **exp)) return Fail("token: expired");
  auto nbf = TimeClaim(*claims, "nbf");
  if (!nbf) return Fail(nbf.error());
  if (*nbf && now < **nbf) return Fail("token: not valid yet");
  return {};
}

std::string SignHS256(std::string_view claims_json, std::string_view secret) {
  std::string signing_input = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  signing_input.push_back('.');
  signing_input += Base64URLEncode(claims_json);
  const auto mac = HMACSHA256(secret, signing_input);
  signing_input.push_back('.');
  signing_input +=
      Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return signing_input;
}

}  // namespace tessivo
