// A call's context: an optional deadline and a cancellation token, passed first.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace tessivo {

struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;

  bool Done() const {
    return stop.stop_requested() ||
           (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

}  // namespace tessivo
