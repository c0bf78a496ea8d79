/*
 * Reads and writes query strings as key and value pairs, with '+' for a space and percent escapes
 * for other reserved bytes. ParseQuery splits first and unescapes second, keeping order and
 * repeated keys; EncodeQuery sorts by key and escapes. Malformed pairs are dropped without an
 * error, and QueryNeedsCleaning tells whether a text holds anything that would cause that.
 */
#include "tessivo/query.hpp"

#include <algorithm>

#include "tessivo/encoding.hpp"

namespace tessivo {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Two characters must follow: for "%4", i is 0 and the size 2, so this fails, while "%41"
      // passes.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigitValue(s[i + 1]);
      const int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Unsigned, so that a byte of 0x80 or more still gives a kHex index from 0 to 15 after the
    // shift.
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    std::string_view pair;
    if (const size_t amp = raw.find('&'); amp != std::string_view::npos) {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      pair = raw;
      raw = {};
    }
    // Tested on the raw text, so an escaped semicolon, %3B, does not drop the pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and a pair without one gets an empty
    // value.
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    if (!k) continue;
    auto v = QueryUnescape(value);
    if (!v) continue;
    values.emplace_back(std::move(*k), std::move(*v));
  }
  return values;
}

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    // Each pair writes at least its '=', so out is empty only before the first.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

std::optional<std::string> QueryFirst(const QueryValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool QueryHas(const QueryValues& values, std::string_view key) {
  return QueryFirst(values, key).has_value();
}

// Empty pairs, as in "a&&b", do not count here, though ParseQuery skips them.
bool QueryNeedsCleaning(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == ';') return true;
    if (raw[i] == '%') {
      if (i + 2 >= raw.size()) return true;
      if (HexDigitValue(raw[i + 1]) < 0 || HexDigitValue(raw[i + 2]) < 0) return true;
      i += 2;
    }
  }
  return false;
}

}  // namespace tessivo
