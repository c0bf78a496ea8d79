/*
 * Reports download progress, either as one terminal line redrawn in place or as periodic log
 * records. Each Add counts its bytes first and then decides by the clock whether a report is due,
 * so bytes from a skipped report appear in the next one. Measure turns the running total into text
 * for both forms, and the destructor wipes the terminal line if one was drawn.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace hoister {
namespace {

// Whole seconds, written like 1h2m3s; "0s" below one.
std::string Seconds(double s) {
  // Rounds up before splitting, so 59.2 becomes 60 and prints as "1m0s". Minutes stay once there
  // are hours: 3600 gives "1h0m0s".
  auto total = static_cast<long long>(std::ceil(s));
  std::string out;
  if (total >= 3600) out += std::to_string(total / 3600) + "h", total %= 3600;
  if (total >= 60 || !out.empty()) out += std::to_string(total / 60) + "m", total %= 60;
  return out + std::to_string(total) + "s";
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody to tell: the download goes on regardless
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Divides by 1024 until the value is below it or TiB is reached: 1536 gives "1.5 KiB".
std::string HumanBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) bytes /= 1024, ++unit;
  char buf[32];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, kUnits[unit]);
  return buf;
}

Progress::Progress(std::shared_ptr<tessivo::log::Logger> logger, std::string key,
                   std::optional<uint64_t> size, Options options)
    : logger_(std::move(logger)), size_(size), options_(std::move(options)) {
  // Starting `last_` here puts the first progress record one full interval after the start.
  start_ = last_ = options_.now();
  if (size_) {
    logger_->Info("downloading", {{"key", key}, {"size", *size_}});
  } else {
    logger_->Info("downloading", {{"key", key}});
  }
}

Progress::~Progress() {
  if (drawn_) Write("\r\x1b[K");
}

Progress::Figures Progress::Measure(std::chrono::steady_clock::time_point now, bool human) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // An average since the start, not a current speed. With 300 of 1000 bytes after 3 seconds it is
  // 100 per second, leaving 7s. With no time elapsed it is 0, and `left` stays empty.
  const double rate = seconds > 0 ? static_cast<double>(bytes_) / seconds : 0;
  Figures f;
  f.bytes = human ? HumanBytes(static_cast<double>(bytes_)) : std::to_string(bytes_);
  f.rate = HumanBytes(rate) + "/s";
  if (!human) std::erase(f.rate, ' ');
  if (size_ && rate > 0) {
    // More bytes than announced count as nothing left; the unsigned subtraction would wrap.
    const double rest = *size_ > bytes_ ? static_cast<double>(*size_ - bytes_) : 0;
    f.left = Seconds(rest / rate);
  }
  return f;
}

void Progress::Add(uint64_t n) {
  bytes_ += n;
  const auto now = options_.now();
  if (options_.terminal) {
    // The first call draws at once, however little time has passed.
    if (now - last_ < options_.redraw && drawn_) return;
    last_ = now;
    const Figures f = Measure(now, true);
    std::string line = "\rdownloading " + f.bytes;
    if (size_) line += " of " + HumanBytes(static_cast<double>(*size_));
    line += ", " + f.rate;
    if (!f.left.empty()) line += ", " + f.left + " left";
    // The escape clears to the end of the line, removing the tail of a longer previous one.
    Write(line + "\x1b[K");
    drawn_ = true;
    return;
  }
  if (now - last_ < options_.interval) return;
  last_ = now;
  const Figures f = Measure(now, false);
  if (size_ && !f.left.empty()) {
    logger_->Info("download progress",
                  {{"bytes", f.bytes}, {"size", *size_}, {"rate", f.rate}, {"left", f.left}});
  } else {
    logger_->Info("download progress", {{"bytes", f.bytes}, {"rate", f.rate}});
  }
}

void Progress::Write(std::string_view text) {
  if (options_.terminal_out) {
    options_.terminal_out(text);
  } else {
    WriteStderr(text);
  }
}

}  // namespace hoister
