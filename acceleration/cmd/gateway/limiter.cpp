/*
 * Admits or refuses one request for an app. allow reads the clock once, sweeps if due, then finds
 * or creates the app's bucket and takes from it under the stripe's mutex.
 */
#include "limiter.hpp"

#include <algorithm>
#include <cmath>

namespace gateway {

bool TokenBucket::Take(Clock::time_point now) {
  if (std::isinf(rate_)) return true;
  // Callers read the clock before locking, so a `now` may arrive late and be older than last_; it
  // then adds no tokens and never moves last_ back.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

limiter::limiter(double rate, int64_t burst, NowFn now)
    : rate_(rate), burst_(burst), now_(std::move(now)), sweep_(now_()) {}

void limiter::MaybeSweep(Clock::time_point now) {
  Clock::time_point last = sweep_.load(std::memory_order_relaxed);
  if (now - last <= idleFor) return;
  if (!sweep_.compare_exchange_strong(last, now)) return;  // another caller sweeps
  for (auto& stripe : stripes_) {
    std::lock_guard lock(stripe.mu);
    std::erase_if(stripe.apps, [&](const auto& kv) { return now - kv.second.seen > idleFor; });
  }
}

bool limiter::allow(std::string_view app) {
  const Clock::time_point now = now_();
  // Must run before the stripe is locked: a sweep locks each stripe in turn, and std::mutex cannot
  // be locked twice by one thread.
  MaybeSweep(now);
  const Hashed key{app, Hash{}(app)};
  // The top bits pick the stripe; the map's buckets come from the low ones.
  Stripe& stripe = stripes_[(key.hash >> 32) % kStripes];
  std::lock_guard lock(stripe.mu);
  auto it = stripe.apps.find(key);
  if (it == stripe.apps.end()) {
    it = stripe.apps.emplace(std::string(app), entry{TokenBucket(rate_, burst_, now), now}).first;
  }
  // Refused requests count as activity too.
  it->second.seen = now;
  return it->second.limiter.Take(now);
}

size_t limiter::size() const {
  size_t n = 0;
  for (const auto& stripe : stripes_) {
    std::lock_guard lock(stripe.mu);
    n += stripe.apps.size();
  }
  return n;
}

}  // namespace gateway
