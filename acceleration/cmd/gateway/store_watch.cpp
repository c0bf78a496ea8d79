/*
 * Turns repeated store failures into few log records: a warning at the first, at most one more per
 * interval while they go on, and an info at recovery. One mutex covers both state and logging, so
 * records keep their order.
 */
#include "store_watch.hpp"

#include "tessivo/flags.hpp"

namespace gateway {

StoreWatch::StoreWatch(std::shared_ptr<tessivo::log::Logger> logger, Clock::duration every,
                       std::function<Clock::time_point()> now, TroubleWords words)
    : logger_(std::move(logger)), every_(every), now_(std::move(now)), words_(words) {}

void StoreWatch::Failed(const tessivo::Error& why) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  ++refused_;
  if (!failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    since_ = recorded_ = now;
    // The first failure has its own record, so the count covers only those after it.
    refused_ = 0;
    logger_->Warn(words_.failing, {{"error", why}});
    return;
  }
  if (now - recorded_ < every_) return;
  logger_->Warn(words_.still_failing,
                {{"error", why},
                 {std::string(words_.count), refused_},
                 {"for", tessivo::FormatDuration(now - since_)}});
  // since_ stays put: the duration spans the whole outage, the count only what followed the last
  // record.
  recorded_ = now;
  refused_ = 0;
}

void StoreWatch::Recovered() {
  std::lock_guard lock(mu_);
  if (!failing_.load(std::memory_order_relaxed)) return;  // another loop saw it first
  failing_.store(false, std::memory_order_relaxed);
  logger_->Info(words_.again,
                {{std::string(words_.count), refused_}, {"for", tessivo::FormatDuration(now_() - since_)}});
  refused_ = 0;
}

}  // namespace gateway
