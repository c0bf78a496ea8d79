/// @file
/// The structured text logger: one line per record,
///   time=2026-12-15T10:28:53.123Z level=INFO msg="gateway listening" addr=:8081
/// values quoted only when empty or holding white space, '"', '=' or a non-printable character.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"
#include "tessivo/export.hpp"

namespace tessivo::log {

/// How much a record matters; a logger drops the records below its minimum.
enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

/// The level as records show it: "DEBUG", "INFO", "WARN" or "ERROR".
TESSIVO_EXPORT std::string_view LevelName(Level level);

/// One attribute; the value is held as the text that will be written.
struct TESSIVO_EXPORT Attr {
  /// A text value, written as it is (quoted when it must be).
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  /// A text value, written as it is (quoted when it must be).
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  /// A text value, written as it is (quoted when it must be).
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  /// An error, written as its message.
  Attr(std::string k, const tessivo::Error& e) : key(std::move(k)), value(e.Message()) {}
  /// A boolean, written as true or false.
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  /// An integer, written in decimal.
  template <std::integral T>
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}

  std::string key;    ///< the attribute's name, written before "="
  std::string value;  ///< the text written after "="
};

/// Writes records at or above its minimum level to its sink, one line each. Every call may be
/// made from any thread, at once: records never interleave. Log and its shorthands block while the
/// sink writes.
class TESSIVO_EXPORT Logger {
 public:
  /// Takes one whole record, its line feed included.
  using Sink = std::function<void(std::string_view line)>;

  /// Records below `min` are dropped. The sink receives whole lines, one call per record,
  /// never two at once.
  Logger(Level min, Sink sink);

  /// A logger writing to standard error.
  static std::shared_ptr<Logger> Stderr(Level min);

  /// Whether a record of `level` would be written.
  bool Enabled(Level level) const { return level >= min_; }
  /// The lowest level written.
  Level MinLevel() const { return min_; }

  /// One record: the time, the level, the message and the attributes in the order given.
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  /// A record at level Debug.
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  /// A record at level Info.
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  /// A record at level Warn.
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  /// A record at level Error.
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

 private:
  Level min_;
  std::mutex mu_;
  Sink sink_;
};

/// The process-wide default logger, through which library code logs. Starts as an info-level
/// logger to standard error.
TESSIVO_EXPORT std::shared_ptr<Logger> Default();
/// Replaces the default logger for what is made afterwards: a socket, router or other object of
/// the libraries takes the default logger when it is made and keeps it, so objects made before
/// this call, like loggers already handed out, go on writing where they did. A null logger puts
/// back the info-level logger to standard error. Any thread.
TESSIVO_EXPORT void SetDefault(std::shared_ptr<Logger> logger);

/// Formats one record without the trailing newline (exposed for tests).
TESSIVO_EXPORT std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                                        std::initializer_list<Attr> attrs);

/// The present local time in RFC 3339 with milliseconds, "Z" for UTC.
TESSIVO_EXPORT std::string NowRFC3339Millis();

}  // namespace tessivo::log
