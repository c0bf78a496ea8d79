// What a download tells whoever watches it: a record when it starts, then either a line on a
// terminal redrawn in place (bytes, rate, time left) or, in a log, a record now and then.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessivo/log.hpp"

namespace hoister {

// One download's progress. It belongs to the thread that runs the download, which calls
// everything here; nothing blocks but the writes to the terminal or the logger.
class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // Standard error is a terminal: draw a line there instead of writing progress records.
    bool terminal = false;
    // Least time between two progress records in a log.
    std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
    // Least time between two redraws of the terminal line.
    std::chrono::steady_clock::duration redraw = std::chrono::milliseconds(200);
    Clock now = [] { return std::chrono::steady_clock::now(); };
    // Receives the terminal line's bytes; standard error when empty.
    std::function<void(std::string_view)> terminal_out;
  };

  // Writes the record that the download of `key` starts, with its size when it is known.
  Progress(std::shared_ptr<tessivo::log::Logger> logger, std::string key,
           std::optional<uint64_t> size, Options options);
  // Clears the terminal line, so that whatever is written next starts on a clean line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `n` more bytes have arrived.
  void Add(uint64_t n);

 private:
  struct Figures {
    std::string bytes, rate, left;  // left is empty when the size is unknown
  };
  Figures Measure(std::chrono::steady_clock::time_point now, bool human) const;
  void Write(std::string_view text);

  std::shared_ptr<tessivo::log::Logger> logger_;
  std::optional<uint64_t> size_;
  Options options_;
  std::chrono::steady_clock::time_point start_, last_;
  uint64_t bytes_ = 0;
  bool drawn_ = false;  // a terminal line is showing
};

// 1536 as "1.5 KiB", 3 as "3 B".
std::string HumanBytes(double bytes);

}  // namespace hoister
