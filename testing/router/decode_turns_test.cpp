// The turns the stand-in router's decoders take: how many at once, in which order, and what a
// waiter that is stopped leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "testing/router/recogniser.hpp"

namespace tessivo::test {
namespace {

using namespace std::chrono_literals;

// Waits, without a time limit of its own, until `n` are waiting (ctest's time-out bounds a hang).
void UntilWaiting(const DecodeTurns& turns, std::size_t n) {
  while (turns.Waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(DecodeTurns, AtMostSoManyAtOnceAndTheRestInTheOrderTheyAsked) {
  DecodeTurns turns(2);
  auto first = turns.Take({});
  auto second = turns.Take({});
  ASSERT_TRUE(first && second);

  // Three more ask, one after another; none may go while both turns are held.
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = turns.Take({});
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    UntilWaiting(turns, static_cast<std::size_t>(i) + 1);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  first = {};  // one place back: each waiter takes it in turn and gives it back at once
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turns.Waiting(), 0u);
}

TEST(DecodeTurns, AWaiterThatIsStoppedLeavesTheLineAndTheOneBehindItGoes) {
  DecodeTurns turns(1);
  auto held = turns.Take({});
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return static_cast<bool>(turns.Take(stop.get_token())); });
  UntilWaiting(turns, 1);
  auto behind = std::async(std::launch::async, [&] { return static_cast<bool>(turns.Take({})); });
  UntilWaiting(turns, 2);

  stop.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_EQ(turns.Waiting(), 1u);
  held = {};
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready) << "the stopped ticket kept the line";
  EXPECT_TRUE(behind.get());
}

}  // namespace
}  // namespace tessivo::test
