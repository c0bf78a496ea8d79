// A request-scoped context: an optional deadline and a cancellation token.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace accel {

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;

  bool Done() const {
    return stop.stop_requested() ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

}  // namespace accel
