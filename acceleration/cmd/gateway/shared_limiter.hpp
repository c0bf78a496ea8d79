// The per-app token bucket kept in Redis, so that several gateways hold an app to one rate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "limiter.hpp"
#include "redis_link.hpp"
#include "tessivo/log.hpp"
#include "trouble_log.hpp"

namespace gateway {

// The token bucket, run by Redis on each charge: KEYS[1] is the app's bucket, ARGV the rate (per
// second), the capacity and how long in milliseconds an untouched bucket is kept. Redis's own
// clock (TIME) measures the refill, so gateways whose clocks disagree still agree on it.
extern const std::string_view kBucketScript;

// The Redis key of an app's bucket: a fixed prefix and the app id, with every byte outside
// printable ASCII, and "%", written as %XX. Two ids never share a key.
std::string BucketKey(std::string_view app);

// How long an idle bucket is kept: until it would be full again (a missing bucket counts as
// full), at most idleFor, at least 1 ms.
int64_t BucketTTLMillis(double rate, int64_t burst);

// The shared limiter: one Redis link per event loop (BindLoop, before the loops serve), each
// used only on its loop. When a loop's link has no answer within the budget (Redis down, slow,
// still connecting), that request is decided by `local`, the gateway's own buckets; the trouble
// is logged as the key store's is ("limiter redis failing", at most once every kTroubleEvery
// "limiter redis still failing", and "limiter redis answering again" once requests are answered;
// see TroubleLog for how loops that recover at different times are kept from flapping the
// records), and counted per loop.
// Allow waits (without blocking its loop) at most the budget; the counters are read from any
// thread.
class SharedLimiter {
 public:
  SharedLimiter(RedisTarget target, double rate, int64_t burst,
                std::chrono::steady_clock::duration budget, std::shared_ptr<limiter> local,
                std::shared_ptr<tessivo::log::Logger> logger);
  ~SharedLimiter();

  // What one event loop uses: its link, and the requests it decided locally. Owned by the
  // limiter, used only on its loop (the count is read from any thread).
  struct alignas(64) Loop {
    std::unique_ptr<RedisLink> link;
    std::atomic<uint64_t> fallbacks{0};  // written by its loop only
  };

  // Makes the link of event loop `loop` (numbered `index`) and starts it connecting. Before the
  // loops serve.
  Loop& BindLoop(boost::asio::io_context& loop, size_t index);

  // Whether the app may make one more request now. On `loop`, from a task of that loop.
  boost::asio::awaitable<bool> Allow(Loop& loop, std::string_view app);

  // Requests decided by the local buckets because Redis did not answer, summed over the loops.
  uint64_t Fallbacks() const;

 private:
  const double rate_;
  const std::shared_ptr<const RedisLinkOptions> options_;
  const std::vector<std::string> args_;  // rate, burst, TTL
  const std::shared_ptr<limiter> local_;
  const std::shared_ptr<tessivo::log::Logger> logger_;
  const std::shared_ptr<TroubleLog> trouble_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace gateway
