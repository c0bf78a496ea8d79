// For the unit tests: a logger that keeps every record it is given, without its time, in order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/log.hpp"

namespace gateway {

// Used from the test's thread only: the code under test logs on the thread that runs it there.
struct CapturedRecords {
  std::vector<std::string> lines;
  std::shared_ptr<tessivo::log::Logger> logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Debug, [this](std::string_view line) {
        line = line.substr(line.find(" level=") + 1);
        if (line.ends_with('\n')) line.remove_suffix(1);
        lines.emplace_back(line);
      });

  // The records so far, which are then forgotten.
  std::vector<std::string> Take() { return std::exchange(lines, {}); }

  // How many records carry the message `msg`.
  size_t Count(std::string_view msg) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find("msg=\"" + std::string(msg) + "\"") != l.npos;
    return n;
  }
};

}  // namespace gateway
