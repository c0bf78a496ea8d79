/// @file
/// A call's context: an optional deadline and a cancellation token, passed first.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace tessivo {

/// What bounds a call: an optional deadline and a stop token. A default context never ends. A plain
/// value; copies share the stop token's state, so a stop source stops every copy.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;  ///< none: no time limit
  std::stop_token stop;  ///< stopping its source cancels the call

  /// Whether the call should end now: stopped, or past the deadline.
  bool Done() const {
    return stop.stop_requested() || (deadline && std::chrono::steady_clock::now() >= *deadline);
  }
};

}  // namespace tessivo
