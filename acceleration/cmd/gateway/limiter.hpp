// Per-app token buckets: one per app identifier, created on first use and forgotten after an
// hour of idleness.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gateway {

using Clock = std::chrono::steady_clock;

// Both the least time between two sweeps and the idleness after which an app is dropped.
inline constexpr std::chrono::hours idleFor{1};

// The classic token bucket: up to `burst` tokens, starts full, refills continuously at `rate`
// tokens per second. A value with no lock of its own: the limiter's mutex guards each one.
class TokenBucket {
 public:
  TokenBucket(double rate, int64_t burst, Clock::time_point now)
      : rate_(rate), burst_(static_cast<double>(burst)), tokens_(burst_), last_(now) {}

  // Takes one whole token if there is one; a refusal changes nothing.
  bool Take(Clock::time_point now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

// The buckets of every app, shared by every event loop: each call locks a mutex for a moment, and
// nothing here waits on I/O.
class limiter {
 public:
  using NowFn = std::function<Clock::time_point()>;

  limiter(double rate, int64_t burst, NowFn now = [] { return Clock::now(); });

  // Whether the app may make one more request now. Safe from any thread.
  bool allow(std::string_view app);

  size_t size() const;

 private:
  struct entry {
    TokenBucket limiter;
    Clock::time_point seen;
  };
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  const double rate_;
  const int64_t burst_;
  const NowFn now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry, Hash, std::equal_to<>> apps_;
  Clock::time_point sweep_;
};

}  // namespace gateway
