#include "accept_backoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_records.hpp"

namespace gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The waits double from 5 ms to 1 s, each longer one said once; at 1 s one record a minute
// counts the failures since the previous one; an accept ends the run, and the next failure
// starts again from 5 ms.
TEST(AcceptBackoff, WaitsDoubleToOneSecondAndTheLogSaysEachLongerWaitThenOneAMinute) {
  CapturedRecords log;
  AcceptBackoff::Clock::time_point now{};
  AcceptBackoff backoff(log.logger, [&now] { return now; });
  const auto full = make_error_code(boost::system::errc::too_many_files_open);

  backoff.Accepted();  // nothing to say while accepting
  EXPECT_THAT(log.Take(), IsEmpty());

  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(backoff.Failed(full));
    now += waits.back();
  }
  EXPECT_THAT(waits, ElementsAre(5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s));
  const auto lines = log.Take();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(
      lines[0],
      R"(level=INFO msg="http: accept error" error="Too many open files" retry_in=5ms failures=1)");
  EXPECT_EQ(
      lines[8],
      R"(level=INFO msg="http: accept error" error="Too many open files" retry_in=1s failures=1)");

  // At the longest wait: quiet for a minute after the latest record, then one record for all.
  for (int i = 0; i < 59; ++i) {
    EXPECT_EQ(backoff.Failed(full), 1s);
    now += 1s;
  }
  EXPECT_THAT(log.Take(), IsEmpty());
  EXPECT_EQ(backoff.Failed(full), 1s);
  EXPECT_THAT(
      log.Take(),
      ElementsAre(
          R"(level=INFO msg="http: accept error" error="Too many open files" retry_in=1s failures=60)"));

  backoff.Accepted();
  EXPECT_THAT(log.Take(), ElementsAre(R"(level=INFO msg="http: accepting again" failures=69)"));
  backoff.Accepted();
  EXPECT_THAT(log.Take(), IsEmpty());

  EXPECT_EQ(backoff.Failed(full), 5ms);
  EXPECT_THAT(
      log.Take(),
      ElementsAre(
          R"(level=INFO msg="http: accept error" error="Too many open files" retry_in=5ms failures=1)"));
}

}  // namespace
}  // namespace gateway
