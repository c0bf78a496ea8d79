#include "tessivo/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tessivo {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. An invalid or
// truncated sequence yields kInvalid and advances by one byte.
char32_t DecodeRune(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + len > s.size()) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += len;
  return cp;
}

// Printable: graphic characters and the ASCII space. Controls, the other spaces, format
// characters, surrogates and non-characters are not.
bool IsPrint(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x1680 || c == 0x061C || c == 0x180E) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;    // private use
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tag characters
  if (c >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = DecodeRune(s, i);
    if (c == kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrint(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x80) {
      out += "\\x";
      AppendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      AppendHex(out, c, 4);
    } else {
      out += "\\U";
      AppendHex(out, c, 8);
    }
  }
  out.push_back('"');
  return out;
}

bool HasNonPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = DecodeRune(s, i);
    if (c == kInvalid || !IsPrint(c)) return true;
  }
  return false;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsSpace(DecodeRune(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t probe = start;
    const char32_t c = DecodeRune(s, probe);
    if (probe != end || !IsSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimASCII(std::string_view s, std::string_view chars) {
  const size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(chars) - begin + 1);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// True for "" and for a scheme with its ':' ("https:"): a letter, then letters, digits, '+',
// '-' or '.'.
bool IsSchemePrefix(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() < 2 || s.back() != ':' || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (const char c : s.substr(0, s.size() - 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// True when every byte may stand in a URL: unreserved, reserved, or the '%' of an escape.
bool AllURLBytes(std::string_view s) {
  static constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  for (const char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && kMarks.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  constexpr std::string_view kMask = "xxxxx";
  // The user information opens the authority, which follows the "//" after the scheme. A text
  // without that "//" can hold user information only at its start ("u:pw@host:6379").
  const size_t slashes = url.find("//");
  const size_t start =
      slashes != std::string_view::npos && IsSchemePrefix(url.substr(0, slashes)) ? slashes + 2 : 0;
  // The authority ends at the path, the query or the fragment, and its last '@' ends the user
  // information: an '@' after it belongs to them, one before it to the password. A redis URL
  // has no path but a database number and no query, so there the last '@' of the whole text
  // ends the user information, even past a '/', '?' or '#' that a password holds unescaped.
  const bool redis =
      EqualFoldASCII(url.substr(0, 6), "redis:") || EqualFoldASCII(url.substr(0, 7), "rediss:");
  const size_t end = redis ? url.size() : std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = url.substr(start, at);
  // The password follows the first ':'; without one there is only a user, shown as it is.
  const size_t colon = userinfo.find(':');
  size_t from = colon + 1;
  if (redis) {
    // Redis takes no user without a password, so a lone user is a password written without its
    // ':'. And when the text is no URL of the form it seems (the user information holds a '/',
    // '?', '#' or '@', or the text a byte no URL may hold), which part is the user cannot be
    // told. Either way all of the user information is masked.
    if (colon == std::string_view::npos ||
        userinfo.find_first_of("/?#@") != std::string_view::npos || !AllURLBytes(url)) {
      from = 0;
    }
  } else if (colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string out(url.substr(0, start + from));
  out += kMask;
  out += url.substr(start + at);
  return out;
}

}  // namespace tessivo
