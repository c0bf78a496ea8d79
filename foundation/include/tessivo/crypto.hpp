// HMAC-SHA-256 and compact HS256 JSON Web Tokens: signing, and verification with exactly the
// gateway's rules. Every function is safe to call from any thread at the same time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"
#include "tessivo/export.hpp"

namespace tessivo {

// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
TESSIVO_EXPORT std::array<unsigned char, 32> HMACSHA256(std::string_view key,
                                                        std::string_view data);

// Signs `claims_json` (a JSON object's text, used as is) with the header
// {"alg":"HS256","typ":"JWT"}: "header.payload.signature", each unpadded base64url.
TESSIVO_EXPORT std::string SignHS256(std::string_view claims_json, std::string_view secret);

// Verifies `token` under `secret` at `now` (seconds since the Unix epoch):
//  - three unpadded base64url segments; the header's "alg" must be "HS256", checked before the
//    signature;
//  - the signature is HMAC-SHA-256 over "header.payload", compared in constant time;
//  - the claims are a JSON object; "exp" is required, a non-zero number with now < exp;
//    "nbf", when present and non-zero, a number with nbf <= now; no leeway; a claim of another
//    type is invalid. Every other claim and header member is ignored.
// The error says why, for tests and diagnostics; callers show nobody.
TESSIVO_EXPORT Status VerifyHS256(std::string_view token, std::string_view secret, double now);

// The present time as VerifyHS256 wants it.
TESSIVO_EXPORT double UnixNow();

}  // namespace tessivo
