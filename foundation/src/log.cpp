/*
 * Writes log records as single lines of key=value text. Logger::Log drops a record below its
 * minimum level, formats the others before taking its mutex and hands the finished line to the
 * sink while holding it. The process-wide default logger is made on first use and sits in a slot
 * that Default and SetDefault reach only with default_mu held.
 */
#include "tessivo/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tessivo/text.hpp"

namespace tessivo::log {
namespace {

// An empty value is quoted so that it shows; a quote, '=' or space would blur where a value ends.
// A backslash alone needs no quotes.
bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (const char c : v) {
    if (c == '"' || c == '=' || c == ' ') return true;
  }
  if (TrimSpace(v).size() != v.size()) return true;
  return HasNonPrintable(v);  // covers every other space and control character
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuoting(v)) {
    out += Quote(v);
  } else {
    out += v;
  }
}

// One write may take only part of the data, so the loop goes on with the rest. An error other than
// EINTR drops what is left.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger> slot = Logger::Stderr(Level::Info);
  return slot;
}
std::mutex default_mu;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string NowRFC3339Millis() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms.count() % 1000));
  out += buf;
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
  } else {
    // The sign is split off first: for -12600 seconds, 12600 gives 3 hours and 30 minutes, so
    // "-03:30".
    const long off = tm.tm_gmtoff;
    const long abs = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', abs / 3600,
                  (abs % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  line += "time=";
  line += time;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    // Keys are written as they are; only values and the message get quoted.
    line += a.key;
    line.push_back('=');
    AppendValue(line, a.value);
  }
  return line;
}

Logger::Logger(Level min, Sink sink) : min_(min), sink_(std::move(sink)) {}

std::shared_ptr<Logger> Logger::Stderr(Level min) {
  return std::make_shared<Logger>(min, [](std::string_view line) { WriteAll(2, line); });
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(NowRFC3339Millis(), level, msg, attrs);
  line.push_back('\n');
  // The time was stamped before this lock, so lines from several threads may come out slightly out
  // of time order.
  std::lock_guard lock(mu_);
  sink_(line);
}

// Returns a copy of the pointer, so a logger in use stays alive after SetDefault replaces it.
std::shared_ptr<Logger> Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(default_mu);
  DefaultSlot() = logger ? std::move(logger) : Logger::Stderr(Level::Info);
}

}  // namespace tessivo::log
