/*
 * Turns a stream of failed and answered calls into a few log records by keeping one run of
 * failures as shared state. Failed opens a run, resumes the last one or counts into the open one.
 * Recovered, reached while failing_ is set, closes it. Both change the run under mu_, and the two
 * atomics let answers leave without the lock.
 */
#include "trouble_log.hpp"

#include "tessivo/flags.hpp"

namespace gateway {

TroubleLog::TroubleLog(std::shared_ptr<tessivo::log::Logger> logger, Clock::duration every,
                       std::function<Clock::time_point()> now, TroubleWords words)
    : logger_(std::move(logger)), every_(every), now_(std::move(now)), words_(words) {}

void TroubleLog::Failed(const tessivo::Error& why) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  ++refused_;
  if (!failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    if (again_ && now - *again_ < every_) {
      // It answered only briefly: the run goes on, and only a quiet interval ends it.
      resumed_ = true;
      // With every_ at 10 s and a relapse at t = 3 s, answers before t = 13 s leave the run open.
      ends_from_.store((now + every_).time_since_epoch().count(), std::memory_order_relaxed);
      return;
    }
    resumed_ = false;
    // The lowest time point precedes any clock reading, so the first answer ends this run.
    ends_from_.store(Clock::time_point::min().time_since_epoch().count(),
                     std::memory_order_relaxed);
    since_ = recorded_ = now;
    refused_ = 0;
    logger_->Warn(words_.failing, {{"error", why}});
    return;
  }
  if (resumed_) {
    ends_from_.store((now + every_).time_since_epoch().count(), std::memory_order_relaxed);
  }
  if (now - recorded_ < every_) return;
  logger_->Warn(words_.still_failing, {{"error", why},
                                       {std::string(words_.count), refused_},
                                       {"for", tessivo::FormatDuration(now - since_)}});
  recorded_ = now;
  refused_ = 0;
}

void TroubleLog::Recovered() {
  const auto now = now_();
  // A resumed run waiting for its quiet interval: no lock.
  if (now.time_since_epoch().count() < ends_from_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(mu_);
  if (!failing_.load(std::memory_order_relaxed)) return;  // another loop saw it first
  // Checked again under the lock, as a failure may have moved the bound meanwhile.
  if (now.time_since_epoch().count() < ends_from_.load(std::memory_order_relaxed)) return;
  failing_.store(false, std::memory_order_relaxed);
  logger_->Info(words_.again, {{std::string(words_.count), refused_},
                               {"for", tessivo::FormatDuration(now - since_)}});
  again_ = recorded_ = now;
  refused_ = 0;
}

}  // namespace gateway
