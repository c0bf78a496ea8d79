#include "token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "acceleration/json.hpp"

namespace quorvex::detail {
namespace {

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace

tessivo::Result<std::string> signToken(std::string_view secret, std::string_view user_id,
                                       int64_t now) {
  std::string claims = "{\"exp\":" + std::to_string(now + tokenValidity) + ",\"iat\":" + std::to_string(now);
  claims += user_id.empty() ? std::string(",\"server\":true}") : ",\"user_id\":" + acceleration::EncodeJsonString(user_id) + "}";
  std::string signing_input = Base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &len) == nullptr) {
    return tessivo::Fail("HMAC-SHA-256 failed");
  }
  signing_input.push_back('.');
  signing_input += Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
  return signing_input;
}

tessivo::Result<std::string> token(const Backend& b) {
  if (!b.Token.empty()) return b.Token;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto signed_token = signToken(b.APISecret, b.UserID, now);
  if (!signed_token) {
    return tessivo::Fail(tessivo::Error::Wrap("quorvex: signing a token for " + b.APIKey, signed_token.error()));
  }
  return signed_token;
}

}  // namespace quorvex::detail
