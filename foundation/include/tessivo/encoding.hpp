// Byte encodings shared by the programs, the client libraries and the test peers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessivo {

// Standard base64 with "=" padding (RFC 4648 section 4), as HTTP Basic credentials use it.
std::string Base64Encode(std::string_view bytes);

// Unpadded base64url (RFC 4648 section 5), as compact JSON Web Tokens use it.
std::string Base64URLEncode(std::string_view bytes);

// What a decoder does with the unused low bits of the last character.
enum class TrailingBits {
  kIgnore,  // accepted whatever they hold, as the usual decoders do
  kReject,  // must be zero, so that each byte string has exactly one encoding
};

// Unpadded base64url; nullopt on any other character (padding included) or an impossible length.
std::optional<std::string> Base64URLDecode(std::string_view text,
                                           TrailingBits trailing = TrailingBits::kIgnore);

}  // namespace tessivo
