// How an accept loop waits after a failed accept, and what it says about it in the log.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "tessivo/log.hpp"

namespace gateway {

// After a failed accept (out of descriptors and the like) the accept loop waits, 5 ms at first,
// twice as long after each further failure up to 1 s, and not at all once an accept succeeds.
// Each longer wait is logged ("http: accept error", with the error, the wait and the failures
// since the previous record); at the longest, one record a minute counts the failures since. The
// first accept after a run of failures writes "http: accepting again" with the run's failures.
//
// Belongs to one accept loop (a task on one event loop) and is used only there. Nothing here
// blocks: the loop waits the time Failed returns.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AcceptBackoff(std::shared_ptr<tessivo::log::Logger> logger,
                         std::function<Clock::time_point()> now = Clock::now);

  // An accept that failed with `error`: how long to wait before the next.
  std::chrono::milliseconds Failed(const boost::system::error_code& error);
  // An accept that succeeded: ends a run of failures.
  void Accepted();

 private:
  const std::shared_ptr<tessivo::log::Logger> logger_;
  const std::function<Clock::time_point()> now_;
  std::chrono::milliseconds delay_{0};  // the wait after the latest failure; 0 while accepting
  uint64_t failures_ = 0;               // in the current run of failures
  uint64_t unreported_ = 0;             // failures since the latest record
  Clock::time_point reported_;          // of the latest record
};

}  // namespace gateway
