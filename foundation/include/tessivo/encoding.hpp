// Byte encodings shared by the programs, the client libraries and the test peers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessivo/export.hpp"

namespace tessivo {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when there is
// none: empty, a stray continuation byte, a sequence cut short, an overlong form, a surrogate,
// past U+10FFFF.
TESSIVO_EXPORT size_t UTF8SequenceLength(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
TESSIVO_EXPORT bool ValidUTF8(std::string_view s);

// Standard base64 with "=" padding (RFC 4648 section 4), as HTTP Basic credentials use it.
TESSIVO_EXPORT std::string Base64Encode(std::string_view bytes);

// Unpadded base64url (RFC 4648 section 5), as compact JSON Web Tokens use it.
TESSIVO_EXPORT std::string Base64URLEncode(std::string_view bytes);

// What a decoder does with the unused low bits of the last character.
enum class TrailingBits {
  kIgnore,  // accepted whatever they hold, as the usual decoders do
  kReject,  // must be zero, so that each byte string has exactly one encoding
};

// Unpadded base64url; nullopt on any other character (padding included) or an impossible length.
TESSIVO_EXPORT std::optional<std::string> Base64URLDecode(
    std::string_view text, TrailingBits trailing = TrailingBits::kIgnore);

}  // namespace tessivo
