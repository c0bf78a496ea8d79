#include "limiter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
