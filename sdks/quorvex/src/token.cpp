#include "token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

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

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t UTF8Length(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

std::string JSONString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = UTF8Length(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";  // not UTF-8
        ++i;
        continue;
      }
      const std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
        out += seq == "\xE2\x80\xA8" ? "\\u2028" : "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': case '>': case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

tessivo::Result<std::string> signToken(std::string_view secret, std::string_view user_id,
                                       int64_t now) {
  std::string claims = "{\"exp\":" + std::to_string(now + tokenValidity) + ",\"iat\":" + std::to_string(now);
  claims += user_id.empty() ? std::string(",\"server\":true}") : ",\"user_id\":" + JSONString(user_id) + "}";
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
