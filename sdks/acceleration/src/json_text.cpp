/*
 * Turns strings, floats and generic JSON trees into compact JSON text, and turns JSON text back
 * into trees. The writers append to a string the caller owns, and a tree is written by recursion
 * that sends its strings and numbers through the same routines as direct callers. A failure part
 * way through a tree leaves the text written so far in that string, so the caller has to drop it.
 * Parsing runs in two steps: a scan that limits nesting and replaces lone surrogate escapes, then
 * nlohmann's parser on the result.
 */
#include "json_text.hpp"

#include "acceleration/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace acceleration::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Deeper values are refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at the start of `s` (at least one byte long), or 0.
std::size_t ValidUtf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. A stray continuation
  // byte (80 to BF) matches no branch and gives 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before s[1] is read: the text may end in the middle of a sequence.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  // Only the second byte has a narrowed range; later ones may be any continuation byte.
  for (std::size_t i = 2; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

// Lays out the shortest digits that std::to_chars finds in the notation described above.
template <class F>
tessivo::Status AppendShortest(std::string& out, F value) {
  // Must precede the digit code, which relies on finding an 'e' that to_chars does not write for
  // these values. Nothing has been appended yet when this fails.
  if (std::isnan(value) || std::isinf(value)) {
    return tessivo::Fail(std::string("json: unsupported value: ") + (std::isnan(value) ? "NaN"
                                                                     : value > 0       ? "+Inf"
                                                                                       : "-Inf"));
  }
  char buf[64];
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer cannot run out.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-1.2345e+07"
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string digits;
  // Leaves the bare digits: 1.2345e+07 becomes "12345" with exponent 7, and the point is placed
  // again below.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out += '-';
  const F magnitude = std::fabs(value);
  // Zero is below 1e-6 but belongs in plain notation, hence the separate test. The limits are
  // converted to F so that a float is compared with the limit as a float holds it.
  if (magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21))) {
    out += digits[0];
    // The point appears only when digits follow it: "15" with exponent 21 gives 1.5e+21, while "1"
    // gives 1e+21.
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int a = std::abs(exponent);
    if (a < 10 && exponent > 0) out += '0';  // e+07 keeps two digits, e-7 only one
    out += std::to_string(a);
    return {};
  }
  if (exponent >= 0) {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    // Digits that end before the units place are padded: "12345" with exponent 7 needs 8 integer
    // digits, so three zeros follow and the result is 12345000.
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      // The point falls inside the digits: "12345" with exponent 2 splits after three, giving
      // 123.45.
      out.append(digits, 0, int_digits).append(".").append(digits, int_digits);
    }
  } else {
    // The first digit stands at place -exponent after the point: "15" with exponent -3 takes two
    // zeros and gives 0.0015.
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return {};
}

// Recurses once per nesting level, with the outermost value at depth 0. The first failure is
// passed straight up, leaving brackets open in the output.
tessivo::Status AppendValueAt(std::string& out, const nlohmann::ordered_json& value, int depth) {
  if (depth > kMaxDepth) return tessivo::Fail("json: exceeded max depth");
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return AppendFloat64(out, value.get<double>());
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::binary:
      return tessivo::Fail("json: unsupported value: binary");
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (auto st = AppendValueAt(out, element, depth + 1); !st) return st;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      using Member = std::pair<const std::string*, const nlohmann::ordered_json*>;
      std::vector<Member> members;
      members.reserve(value.size());
      // ordered_json keeps insertion order, so sorting needs a separate list. It holds pointers to
      // avoid copying subtrees; they stay valid because the value is const and not changed here.
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &*it);
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, *key);
        out += ':';
        if (auto st = AppendValueAt(out, *member, depth + 1); !st) return st;
      }
      out += '}';
      return {};
    }
  }
  return tessivo::Fail("json: unsupported value");
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Unsigned, since a plain char may be signed and bytes from 0x80 up would then compare as
    // negative.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // A decoder reads the escapes back as the same characters, while the written text can no
        // longer close a script element when placed in HTML.
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidUtf8Length(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      // Moves on by a single byte, so a sequence cut short after two bytes gives two replacements
      // and a valid character right after a bad byte is still kept.
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      // The last byte is A8 or A9, and its low bit picks U+2028 or U+2029.
      AppendUnicodeEscape(out, 0x2028u | (static_cast<unsigned char>(text[i + 2]) & 1u));
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  out += '"';
}

tessivo::Status AppendFloat32(std::string& out, float value) { return AppendShortest(out, value); }
tessivo::Status AppendFloat64(std::string& out, double value) { return AppendShortest(out, value); }

tessivo::Status AppendValue(std::string& out, const nlohmann::ordered_json& value) {
  return AppendValueAt(out, value, 0);
}

tessivo::Result<nlohmann::ordered_json> ParseJson(std::string_view text) {
  auto prepared = PrepareJsonText(text);
  // This error already starts with "json: ", so it is passed on without another prefix.
  if (!prepared) return tessivo::Fail(prepared.error());
  try {
    return nlohmann::ordered_json::parse(*prepared);
  } catch (const nlohmann::json::exception& e) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const auto pos = what.find("] ");
        what.starts_with("[json.exception") && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    // The view points into the exception's own message, so it is copied before the handler ends.
    return tessivo::Fail("json: " + std::string(what));
  }
}

}  // namespace acceleration::detail

namespace acceleration {
namespace {

// The four hexadecimal digits at text[at], or none.
std::optional<unsigned> Hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, value, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so "12G4" is caught
  // only by checking that all four were used.
  if (ec != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return value;
}

bool IsHigh(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

// Tracks only strings, escapes and brackets and leaves grammar errors to the parser. Each
// replacement is as long as the escape it replaces, so on success the output has the input's
// length and parser error positions still fit the original text.
tessivo::Result<std::string> PrepareJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        // Brackets inside strings are not counted, and the limit is enforced before any tree is
        // built.
        if (++depth > kMaxJsonDepth) return tessivo::Fail("json: exceeded max depth");
      } else if (c == ']' || c == '}') {
        --depth;
      }
      out += c;
      continue;
    }
    if (c == '"') in_string = false;
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const auto unit = text[i + 1] == 'u' ? Hex4(text, i + 2) : std::nullopt;
    if (!unit) {  // any other escape, whole, so that its second character is not read again
      out.append(text, i, 2);
      ++i;
      continue;
    }
    // Hex4 succeeded, so i + 6 is at most the text's size and substr cannot throw.
    if (IsHigh(*unit) && text.substr(i + 6, 2) == "\\u") {
      if (const auto next = Hex4(text, i + 8); next && IsLow(*next)) {
        out.append(text, i, 12);  // a pair
        i += 11;
        continue;
      }
    }
    // A high unit without a low one is replaced alone; whatever follows it is examined afresh on
    // the next turn.
    if (IsHigh(*unit) || IsLow(*unit)) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    i += 5;
  }
  return out;
}

// The result includes the surrounding quotes.
std::string EncodeJsonString(std::string_view text) {
  std::string out;
  detail::AppendString(out, text);
  return out;
}

}  // namespace acceleration
