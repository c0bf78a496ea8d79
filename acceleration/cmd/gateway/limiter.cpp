#include "limiter.hpp"

#include <algorithm>
#include <cmath>

namespace gateway {

bool TokenBucket::Take(Clock::time_point now) {
  if (std::isinf(rate_)) return true;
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

bool limiter::allow(std::string_view app) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (now - sweep_ > idleFor) {
    std::erase_if(apps_, [&](const auto& kv) { return now - kv.second.seen > idleFor; });
    sweep_ = now;
  }
  auto it = apps_.find(app);
  if (it == apps_.end()) {
    it = apps_.emplace(std::string(app), entry{TokenBucket(rate_, burst_, now), now}).first;
  }
  it->second.seen = now;
  return it->second.limiter.Take(now);
}

size_t limiter::size() const {
  std::lock_guard lock(mu_);
  return apps_.size();
}

}  // namespace gateway
