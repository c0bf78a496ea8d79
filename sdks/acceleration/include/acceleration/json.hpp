/// @file
/// The JSON forms of the router configuration records: encoding, decoding, and the value types
/// that have no plain C++ counterpart (named texts, arbitrary values, raw values, timestamps).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "acceleration/export.hpp"
#include "tessivo/error.hpp"

namespace acceleration {

namespace detail {
struct RawJsonAccess;
}  // namespace detail

/// A distinct type over text that travels as a JSON string. The router decides which values it
/// accepts; this client neither checks nor restricts them.
template <class Tag>
class NamedText {
 public:
  NamedText() = default;
  /// The text, as it is.
  explicit NamedText(std::string value) : value_(std::move(value)) {}

  /// The text.
  const std::string& str() const { return value_; }

  friend bool operator==(const NamedText&, const NamedText&) = default;   ///< member by member
  friend auto operator<=>(const NamedText&, const NamedText&) = default;  ///< member by member

 private:
  std::string value_;
};

/// One JSON value of any kind, held as its compact text. Decoding normalises it the way a generic
/// JSON value is written back: no white space, object keys in ascending byte order, numbers as
/// integers when they are whole literals.
class ACCELERATION_EXPORT RawJson {
 public:
  RawJson() = default;  ///< null

  /// One complete JSON value, or the parse error.
  static tessivo::Result<RawJson> Parse(std::string_view json);

  /// The compact JSON text: "null" for a default value.
  const std::string& Text() const { return text_; }

  friend bool operator==(const RawJson&, const RawJson&) = default;  ///< member by member

 private:
  friend struct detail::RawJsonAccess;
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  std::string text_ = "null";
};

/// An instant as RFC 3339 text gives it: UTC seconds, nanoseconds and the zone offset it was
/// written in, which encoding keeps. The default is 0001-01-01T00:00:00Z, the zero time.
struct ACCELERATION_EXPORT Timestamp {
  /// 0001-01-01T00:00:00Z, the zero time.
  static constexpr std::chrono::sys_seconds kZero{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

  std::chrono::sys_seconds seconds = kZero;  ///< UTC
  std::int32_t nanos = 0;                    ///< 0 to 999999999
  std::chrono::minutes offset{0};            ///< east of UTC; 0 is written as "Z"

  /// "2026-01-02T15:04:05Z", "2026-01-02T15:04:05.25+01:00"; a fraction longer than nine digits
  /// is truncated to nanoseconds.
  static tessivo::Result<Timestamp> Parse(std::string_view text);

  /// RFC 3339 with the fraction trimmed of trailing zeros (none when whole). Fails for a year
  /// outside 0 to 9999.
  tessivo::Result<std::string> Format() const;

  friend bool operator==(const Timestamp&, const Timestamp&) = default;  ///< member by member
};

/// How strictly DecodeJson reads.
struct ACCELERATION_EXPORT DecodeOptions {
  /// Refuse keys that match no field (exactly or without regard to case) at any level.
  bool disallow_unknown_fields = false;
};

/// JSON text of a record (or a list of records): compact, keys in declaration order, optional
/// fields only when set. Fails for a float that JSON cannot hold (NaN, infinities) and for a
/// timestamp outside the years 0 to 9999.
template <class T>
ACCELERATION_EXPORT tessivo::Result<std::string> EncodeJson(const T& value);

/// The record that `json` describes. Keys match fields exactly or else without regard to case;
/// unknown keys are skipped (see DecodeOptions); a null leaves a field unset. A value of the
/// wrong JSON type fails.
template <class T>
ACCELERATION_EXPORT tessivo::Result<T> DecodeJson(std::string_view json,
                                                  DecodeOptions options = {});

/// The deepest nesting of arrays and objects that decoding accepts. The JSON library parses and
/// writes nested values recursively; deeper text from a router is refused before it can exhaust
/// the stack.
inline constexpr int kMaxJsonDepth = 1000;

/// JSON text from outside, made ready for the parser without any recursive step: refused with
/// "json: exceeded max depth" when arrays and objects nest deeper than kMaxJsonDepth, and every
/// escaped lone surrogate (a \\ud800 to \\udfff escape that is not half of a pair) replaced by
/// \\ufffd, so that "caf\\udce9" reads as "caf" and U+FFFD, as common JSON decoders read it.
/// Anything else, valid or not, is passed on for the parser to judge.
ACCELERATION_EXPORT tessivo::Result<std::string> PrepareJsonText(std::string_view text);

/// `text` as a JSON string, escaped the way the records are written: <, > and &, U+2028 and
/// U+2029 as \\u escapes, and bytes that are not UTF-8 as \\ufffd.
ACCELERATION_EXPORT std::string EncodeJsonString(std::string_view text);

}  // namespace acceleration
