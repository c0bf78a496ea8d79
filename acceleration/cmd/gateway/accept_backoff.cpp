/*
 * Keeps the state of one run of failed accepts and turns it into waits and log records. Failed
 * lengthens the wait and Accepted clears it, so a zero delay_ marks that no run is on.
 */
#include "accept_backoff.hpp"

#include <algorithm>
#include <string>

namespace gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kAcceptDelayMin = 5ms;
constexpr std::chrono::milliseconds kAcceptDelayMax = 1s;
constexpr std::chrono::seconds kAcceptReportEvery = 60s;

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

AcceptBackoff::AcceptBackoff(std::shared_ptr<tessivo::log::Logger> logger,
                             std::function<Clock::time_point()> now)
    : logger_(std::move(logger)), now_(std::move(now)) {}

std::chrono::milliseconds AcceptBackoff::Failed(const boost::system::error_code& error) {
  ++failures_;
  ++unreported_;
  const auto longer =
      delay_ == delay_.zero() ? kAcceptDelayMin : std::min(2 * delay_, kAcceptDelayMax);
  const auto now = now_();
  // After 640ms, doubling gives 1280ms, capped to 1s; from then on longer equals delay_ and only
  // the elapsed time can bring a record.
  if (longer != delay_ || now - reported_ >= kAcceptReportEvery) {
    logger_->Info("http: accept error", {{"error", error.message()},
                                         {"retry_in", DurationText(longer)},
                                         {"failures", unreported_}});
    unreported_ = 0;
    reported_ = now;
  }
  delay_ = longer;
  return delay_;
}

void AcceptBackoff::Accepted() {
  if (failures_ == 0) return;
  logger_->Info("http: accepting again", {{"failures", failures_}});
  failures_ = unreported_ = 0;
  // reported_ can keep its old value: the next failure changes the wait from 0 to 5ms and is
  // logged regardless.
  delay_ = delay_.zero();
}

}  // namespace gateway
