/*
 * Runs StoreWatch through one outage and the start of a second on a clock moved by hand, then
 * compares the captured log, record by record, with what is expected.
 */
#include "store_watch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records without their time, in order.
struct Captured {
  std::vector<std::string> lines;
  // The sink reaches lines through this, so a Captured must stay where it was built; lines is
  // declared first and so outlives the logger member.
  std::shared_ptr<tessivo::log::Logger> logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Debug,
      [this](std::string_view line) {
        // Without a match, npos + 1 wraps to 0 and the line stays whole.
        line = line.substr(line.find(" level=") + 1);
        if (line.ends_with('\n')) line.remove_suffix(1);
        lines.emplace_back(line);
      });
};

TEST(StoreWatch, AWarningWhenLookupsStartFailingThenAtMostOneAnIntervalThenAnInfoOnRecovery) {
  Captured log;
  StoreWatch::Clock::time_point now{};
  StoreWatch watch(log.logger, 10s, [&now] { return now; });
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
  // 13 s: only counted, since the last record is 3 s old; recovery reports it as refused=1, with
  // for=13s measured from the first failure.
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

}  // namespace
}  // namespace gateway
