#include "token.hpp"

#include <chrono>

#include "acceleration/json.hpp"
#include "tessivo/crypto.hpp"

namespace quorvex::detail {

tessivo::Result<std::string> signToken(std::string_view secret, std::string_view user_id,
                                       int64_t now) {
  std::string claims = "{\"exp\":" + std::to_string(now + tokenValidity) + ",\"iat\":" + std::to_string(now);
  claims += user_id.empty() ? std::string(",\"server\":true}") : ",\"user_id\":" + acceleration::EncodeJsonString(user_id) + "}";
  return tessivo::SignHS256(claims, secret);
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
