// Access tokens: compact HS256 JSON Web Tokens with sorted claims.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvex/backend.hpp"

namespace quorvex::detail {

// The token to send for the backend: its ready-made one, or one signed now.
std::string token(const Backend& b);

// A token signed with `secret` at `now` (seconds since the Unix epoch): "iat" `now`, "exp" an
// hour later, and "user_id" when `user_id` is not empty, else "server": true.
std::string SignToken(std::string_view secret, std::string_view user_id, int64_t now);

}  // namespace quorvex::detail
