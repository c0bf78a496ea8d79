// The records of a dependency that stops answering ("failing", "still failing", "answering
// again"), which make its outage visible in the log: the key store (callers still get 401 when a
// lookup fails, whatever the reason; without them an outage would look like a run of bad keys),
// the recording of key use, and the shared limiter's Redis (requests are then limited locally).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace gateway {

// How often at most a store that keeps failing is recorded again.
inline constexpr std::chrono::seconds kTroubleEvery{10};

// The three messages, and the key under which the requests affected since the previous record
// are counted.
struct TroubleWords {
  std::string_view failing = "key store lookups failing";
  std::string_view still_failing = "key store lookups still failing";
  std::string_view again = "key store answering again";
  std::string_view count = "refused";
};

// The first lookup that fails for another reason than an unknown key (the store is down, refuses
// the gateway's credentials, fails TLS verification, does not answer in time) writes the warning
// "key store lookups failing"; while they keep failing, "key store lookups still failing" at most
// once every `every`, with the number of requests refused since the previous record; the first
// lookup the store answers after that (an unknown key included) writes the info record "key store
// answering again", with the refusals since the previous record and how long it lasted. Another
// dependency's log says the same in its own `words`.
//
// Several event loops share one log, each with its own connection, so answers and failures
// may interleave for a while (the loops reconnect on their own, or the peer answers around the
// time limit). The records do not flap with them:
// - a failure less than `every` after the last "answering again" writes no new "failing": the
//   run resumes silently, counted on (the next "still failing" reports it, and its `for` is from
//   the run's first failure);
// - a resumed run is ended by the first answer that comes at least `every` after its last
//   failure: once it relapsed, answers count as steady only after a quiet interval. A run that
//   began with a "failing" record is ended by its first answer, as a single peer coming back is.
// So an interval holds at most one "failing", one "still failing" and one "answering again".
//
// Shared by every event loop. An answer reads one atomic flag and nothing else while the store
// is well, and one more atomic (no lock) while a resumed run waits for its quiet interval; the
// rest is under a mutex that only failing lookups and the answer ending a run take. Nothing waits
// but for that mutex.
class TroubleLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TroubleLog(std::shared_ptr<tessivo::log::Logger> logger,
                      Clock::duration every = kTroubleEvery,
                      std::function<Clock::time_point()> now = Clock::now, TroubleWords words = {});

  // A lookup the store did not answer, refused for `why`.
  void Failed(const tessivo::Error& why);
  // A lookup the store answered, the key known or not.
  void Answered() {
    if (failing_.load(std::memory_order_relaxed)) Recovered();
  }

 private:
  void Recovered();

  const std::shared_ptr<tessivo::log::Logger> logger_;
  const Clock::duration every_;
  const std::function<Clock::time_point()> now_;
  const TroubleWords words_;
  std::atomic<bool> failing_{false};      // a run of failures is open
  std::atomic<Clock::rep> ends_from_{0};  // an answer from then on ends it (time since epoch)
  std::mutex mu_;
  Clock::time_point since_;                 // the first failure of this run of them
  Clock::time_point recorded_;              // the last record about it
  std::optional<Clock::time_point> again_;  // the last "answering again"
  bool resumed_ = false;                    // the run resumed within `every` of again_
  uint64_t refused_ = 0;                    // since the last record
};

}  // namespace gateway
