// Per-app token buckets: one per app identifier, created on first use and forgotten after an
// hour of idleness.
#pragma once

#include <array>
#include <atomic>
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

// The buckets of every app, shared by every event loop: one bucket per app for the whole
// process. The apps are spread over stripes by a hash of their name, each stripe with a mutex of
// its own held for a moment, so that loops serving different apps rarely meet on a lock and no
// request takes a lock shared by all. Once an hour at most, the first request that finds a sweep
// due forgets the apps idle for longer, stripe by stripe. Nothing here waits on I/O.
class limiter {
 public:
  using NowFn = std::function<Clock::time_point()>;

  limiter(
      double rate, int64_t burst, NowFn now = [] { return Clock::now(); });

  // Whether the app may make one more request now. Safe from any thread.
  bool allow(std::string_view app);

  size_t size() const;

 private:
  struct entry {
    TokenBucket limiter;
    Clock::time_point seen;
  };
  // An app's name with its hash, which picks the stripe and is not computed again for the
  // stripe's map.
  struct Hashed {
    std::string_view name;
    size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    size_t operator()(const Hashed& key) const { return key.hash; }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(const Hashed& a, std::string_view b) const { return a.name == b; }
    bool operator()(std::string_view a, const Hashed& b) const { return a == b.name; }
  };
  // A cache line or more of its own, so that stripes in use by different loops do not share one.
  struct alignas(64) Stripe {
    mutable std::mutex mu;
    std::unordered_map<std::string, entry, Hash, Equal> apps;  // guarded by mu
  };
  static constexpr size_t kStripes = 64;
  // Forgets the apps idle for longer than idleFor, when a sweep is due and no other caller has
  // begun it.
  void MaybeSweep(Clock::time_point now);

  const double rate_;
  const int64_t burst_;
  const NowFn now_;
  std::array<Stripe, kStripes> stripes_;
  std::atomic<Clock::time_point> sweep_;  // when the latest sweep began
};

}  // namespace gateway
