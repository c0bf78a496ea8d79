#include "trouble_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_records.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(TroubleLog, AWarningWhenLookupsStartFailingThenAtMostOneAnIntervalThenAnInfoOnRecovery) {
  CapturedRecords log;
  TroubleLog::Clock::time_point now{};
  TroubleLog watch(log.logger, 10s, [&now] { return now; });
  const tessivo::Error down("store: live api key: connection refused");

  watch.Answered();  // well: nothing to say
  watch.Failed(down);
  now += 4s;
  watch.Failed(down);
  now += 5s;
  watch.Failed(down);  // 9 s after the warning: still quiet
  now += 1s;
  watch.Failed(down);  // 10 s: the second record, three refused since the first
  now += 3s;
  watch.Failed(down);
  watch.Answered();
  watch.Answered();  // said once
  now += 60s;
  watch.Failed(tessivo::Error("store: live api key: password authentication failed"));

  EXPECT_THAT(
      log.lines,
      ElementsAre(
          R"(level=WARN msg="key store lookups failing" error="store: live api key: connection refused")",
          R"(level=WARN msg="key store lookups still failing" error="store: live api key: connection refused" refused=3 for=10s)",
          R"(level=INFO msg="key store answering again" refused=1 for=13s)",
          HasSubstr(R"(msg="key store lookups failing" error="store: live api key: password)")));
}

// Several loops share the watch: one answers while another still fails, over and over. The
// records do not follow each call: one warning, one "answering again", then the run goes on
// silently, reported by "still failing", until the answers have been steady for an interval.
TEST(TroubleLog, FailuresAndAnswersThatAlternateWriteOneRecordOfEachAnInterval) {
  CapturedRecords log;
  TroubleLog::Clock::time_point now{};
  TroubleLog watch(log.logger, 10s, [&now] { return now; });
  const tessivo::Error down("redis: connect: connection refused");

  watch.Failed(down);
  for (int i = 0; i < 1000; ++i) {
    now += 1ms;
    watch.Answered();  // the first ends the run; the others come within the interval after it
    now += 1ms;
    watch.Failed(down);
  }
  EXPECT_EQ(log.lines.size(), 2u) << ::testing::PrintToString(log.lines);
  now = TroubleLog::Clock::time_point{} + 1ms + 10s;
  watch.Failed(down);  // an interval after the last record: the resumed run is reported
  now += 9999ms;
  watch.Answered();  // not yet an interval without failures
  now += 1ms;
  watch.Answered();  // steady now
  watch.Answered();
  now += 9s;
  watch.Failed(down);  // within the interval: resumed silently
  now += 10s;
  watch.Answered();
  now += 10s;
  watch.Failed(down);  // an interval after "answering again": a new run
  watch.Answered();

  EXPECT_THAT(
      log.lines,
      ElementsAre(
          R"(level=WARN msg="key store lookups failing" error="redis: connect: connection refused")",
          R"(level=INFO msg="key store answering again" refused=0 for=1ms)",
          R"(level=WARN msg="key store lookups still failing" error="redis: connect: connection refused" refused=1001 for=10.001s)",
          R"(level=INFO msg="key store answering again" refused=0 for=20.001s)",
          R"(level=INFO msg="key store answering again" refused=1 for=39.001s)",
          HasSubstr(R"(msg="key store lookups failing")"),
          R"(level=INFO msg="key store answering again" refused=0 for=0s)"));
}

}  // namespace
}  // namespace gateway
