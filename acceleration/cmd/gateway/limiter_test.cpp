#include "limiter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace gateway {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  limiter::NowFn fn() {
    return [this] { return t; };
  }
};

int AllowedOf(limiter& l, std::string_view app, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.allow(app) ? 1 : 0;
  return ok;
}

TEST(Limiter, DefaultsLetABurstThroughThenRefill) {
  FakeClock clock;
  limiter l(50, 100, clock.fn());
  EXPECT_EQ(AllowedOf(l, "app", 100), 100);
  EXPECT_FALSE(l.allow("app"));
  clock.t += 20ms;
  EXPECT_TRUE(l.allow("app"));
  EXPECT_FALSE(l.allow("app"));
  EXPECT_TRUE(l.allow("other"));  // apps never share a bucket
}

TEST(Limiter, FractionalRateAndCapacityOne) {
  FakeClock clock;
  limiter half(0.5, 1, clock.fn());
  EXPECT_TRUE(half.allow("a"));
  clock.t += 1999ms;
  EXPECT_FALSE(half.allow("a"));  // a refused take removes nothing
  clock.t += 1ms;
  EXPECT_TRUE(half.allow("a"));
  EXPECT_FALSE(half.allow("a"));
}

TEST(Limiter, SweepsAppsIdleForMoreThanAnHour) {
  FakeClock clock;
  limiter l(1e-6, 2, clock.fn());
  EXPECT_EQ(AllowedOf(l, "idle", 3), 2);
  EXPECT_EQ(AllowedOf(l, "busy", 3), 2);
  // "busy" keeps sending while refused, so its entry stays; "idle" goes quiet.
  for (int i = 0; i < 6; ++i) {
    clock.t += 15min;
    l.allow("busy");
  }
  clock.t += 1s;  // more than an hour since the creation sweep
  l.allow("busy");
  EXPECT_EQ(l.size(), 1u);
  // "idle" comes back with a full bucket, long before 1e-6/s would have refilled it.
  EXPECT_EQ(AllowedOf(l, "idle", 3), 2);
  EXPECT_FALSE(l.allow("busy"));
}

TEST(Limiter, ExactlyAnHourIsNotIdleEnough) {
  FakeClock clock;
  limiter l(1e-6, 1, clock.fn());
  clock.t += 1ns;
  EXPECT_TRUE(l.allow("a"));
  clock.t += idleFor;
  EXPECT_TRUE(l.allow("b"));  // sweeps: "a" has been idle for exactly an hour and stays
  EXPECT_EQ(l.size(), 2u);
  EXPECT_FALSE(l.allow("a"));
}

// Loops on several threads share apps: each app's burst is handed out exactly once, however the
// takes interleave.
TEST(Limiter, ThreadsSharingAppsTakeEachBurstExactlyOnce) {
  FakeClock clock;
  limiter l(1e-9, 500, clock.fn());
  constexpr int kThreads = 4, kApps = 8, kTries = 2000;  // 1000 tries an app, twice its burst
  std::array<std::atomic<int>, kApps> allowed{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTries; ++i) {
        const int app = (i + t) % kApps;
        if (l.allow("app-" + std::to_string(app))) ++allowed[app];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int app = 0; app < kApps; ++app) EXPECT_EQ(allowed[app], 500) << "app-" << app;
  EXPECT_EQ(l.size(), static_cast<size_t>(kApps));
}

TEST(Limiter, EmptyAppIsOneKeyAndInfiniteRateLetsAllThrough) {
  FakeClock clock;
  limiter l(50, 1, clock.fn());
  EXPECT_TRUE(l.allow(""));
  EXPECT_FALSE(l.allow(""));
  limiter inf(std::numeric_limits<double>::infinity(), 1, clock.fn());
  EXPECT_EQ(AllowedOf(inf, "a", 10000), 10000);
}

}  // namespace
}  // namespace gateway
