/*
 * Creates API keys and checks their format, with no stored state. Both directions go through
 * CheckPart, which turns the random part into the eight digits at the end, so changing it would
 * make ValidKey refuse the keys already issued. The check part is a plain CRC: it catches typing
 * errors but proves nothing about who made the key.
 */
#include "apikey.hpp"

#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <cstdio>

#include "tessivo/encoding.hpp"

namespace tessivo::auth {
namespace {

constexpr size_t kRandomLen = 16;
constexpr size_t kBodyLen = 24;

std::array<char, 9> CheckPart(std::string_view random) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(random.data()),
                          static_cast<uInt>(random.size()));
  // Eight digits and the terminator that snprintf writes; the zero padding in %08lx keeps a small
  // CRC at full width.
  std::array<char, 9> out{};
  std::snprintf(out.data(), out.size(), "%08lx", static_cast<unsigned long>(crc));
  return out;
}

}  // namespace

bool ValidKey(std::string_view key) {
  // Exactly three parts: "tsk", the environment word, the body.
  const size_t first = key.find('_');
  if (first == std::string_view::npos) return false;
  const size_t second = key.find('_', first + 1);
  if (second == std::string_view::npos) return false;
  if (key.find('_', second + 1) != std::string_view::npos) return false;
  const std::string_view prefix = key.substr(0, first);
  const std::string_view env = key.substr(first + 1, second - first - 1);
  const std::string_view body = key.substr(second + 1);
  if (prefix != "tsk" || (env != "live" && env != "test") || body.size() != kBodyLen) return false;
  const std::string_view random = body.substr(0, kRandomLen);
  // Digits of either case pass here, but the check part is computed over the characters as written
  // and must itself be lower case.
  for (const char c : random) {
    if (tessivo::HexDigitValue(c) < 0) return false;
  }
  return body.substr(kRandomLen) == std::string_view(CheckPart(random).data(), 8);
}

Result<std::string> NewKey(std::string_view environment) {
  if (environment != "live" && environment != "test") {
    return Fail("environment must be \"live\" or \"test\", not \"" + std::string(environment) +
                "\"");
  }
  // Eight random bytes give the 16 digits of kRandomLen, high nibble first: 0xA2 becomes "a2".
  std::array<unsigned char, kRandomLen / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return Fail("random key: the system's random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string random;
  for (const unsigned char b : bytes) {
    random.push_back(kHex[b >> 4]);
    random.push_back(kHex[b & 0xF]);
  }
  return "tsk_" + std::string(environment) + "_" + random + CheckPart(random).data();
}

}  // namespace tessivo::auth
