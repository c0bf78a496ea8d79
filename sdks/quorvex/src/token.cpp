/*
 * Picks the token for a backend: a ready-made one is returned as it is, without reading the secret
 * or the clock, and otherwise claims are built as JSON text and signed.
 */
#include "token.hpp"

#include <chrono>

#include "acceleration/json.hpp"
#include "tessivo/crypto.hpp"

namespace quorvex::detail {

std::string SignToken(std::string_view secret, std::string_view user_id, int64_t now) {
  std::string claims =
      "{\"exp\":" + std::to_string(now + tokenValidity) + ",\"iat\":" + std::to_string(now);
  // The id goes through the JSON encoder because the claims are joined by hand: a quote in it
  // would otherwise end the string early.
  claims += user_id.empty() ? std::string(",\"server\":true}")
                            : ",\"user_id\":" + acceleration::EncodeJsonString(user_id) + "}";
  return tessivo::SignHS256(claims, secret);
}

std::string token(const Backend& b) {
  if (!b.Token.empty()) return b.Token;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return SignToken(b.APISecret, b.UserID, now);
}

}  // namespace quorvex::detail
