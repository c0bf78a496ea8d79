/*
 * Tests the metrics text format at two levels: the writer alone, and the counters that loops fill
 * and a scrape reads. The metrics tests follow one path: register loops with AddLoop, count on the
 * shards that Shard returns, call Render, then look up single lines in the text with SampleOf.
 * Values are compared as strings, so number formatting is tested along with the sums. A loop has
 * to be added before its shard is used, since Shard gives null for an index that was not added.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace gateway {
namespace {

using namespace std::chrono_literals;

// The value of the sample line that starts with `series` ("name{labels}" as written), or
// nullopt when there is none.
std::optional<std::string> SampleOf(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The size check keeps the index below in range. The space check demands the whole series
    // name: "gateway_requests_total" does not match a line that goes on with "{outcome=".
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return line.substr(series.size() + 1);
    }
  }
  return std::nullopt;
}

// Backslash, quote and newline are escaped, while a tab and valid UTF-8 pass unchanged. Malformed
// UTF-8 becomes U+FFFD: one for the cut-off \xc3, two for the overlong pair, and three for the
// encoded surrogate, one per byte.
TEST(Exposition, EscapesLabelValues) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"app-1", "app-1"},
      {R"(back\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)"},
      {"tab\tand ünïcode", "tab\tand ünïcode"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {"cut \xc3", "cut \uFFFD"},
      {"overlong \xc0\xaf", "overlong \uFFFD\uFFFD"},
      {"surrogate \xed\xa0\x80", "surrogate \uFFFD\uFFFD\uFFFD"},
      {"four \xf0\x9f\x99\x82", "four \xf0\x9f\x99\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exposition::EscapeLabel(c.in), c.out) << c.in;
}

// Whole numbers carry no decimal point and twelve digits stay out of exponent form, but 1e-7 is
// written with a two-digit exponent.
TEST(Exposition, FormatsValues) {
  const struct {
    double in;
    std::string out;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {0.0005, "0.0005"},
      {2.5, "2.5"},
      {123456789012, "123456789012"},
      {1e-7, "1e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(Exposition::FormatValue(c.in), c.out) << c.in;
}

TEST(Exposition, WritesFamiliesSamplesAndHistograms) {
  Exposition out;
  // Help text escapes the newline and the backslash but leaves quotes as they are, unlike the
  // label value in the next call.
  out.Family("x_total", "counter", "Lines\nand a \\ backslash, \"quoted\".");
  out.Sample("x_total", {{"a", "1"}, {"b", "q\""}}, 7);
  out.Sample("y", {}, 0.25);
  // The counts go in per bucket and come out cumulative. With bounds 0.1 and 1, the third count is
  // for values above both, so {1, 2, 3} is written as 1, 3 and 6, and the last also serves as the
  // count.
  out.Histogram("h_seconds", {0.1, 1}, {1, 2, 3}, 4.5);
  EXPECT_EQ(out.Text(),
            "# HELP x_total Lines\\nand a \\\\ backslash, \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"1\",b=\"q\\\"\"} 7\n"
            "y 0.25\n"
            "h_seconds_bucket{le=\"0.1\"} 1\n"
            "h_seconds_bucket{le=\"1\"} 3\n"
            "h_seconds_bucket{le=\"+Inf\"} 6\n"
            "h_seconds_sum 4.5\n"
            "h_seconds_count 6\n");
}

// Apps are counted by name up to the cap, the first seen by any loop; the rest go to "other",
// and an app seen before the cap was reached keeps its name on every loop.
TEST(Metrics, AppsAreCountedByNameUpToTheCap) {
  Metrics metrics(2);
  metrics.AddLoop(0);
  metrics.AddLoop(1);
  const struct {
    size_t loop;
    std::string app;
  } seen[] = {
      {0, "a"}, {1, "b"}, {1, "a"}, {0, "c"}, {1, "c"}, {0, "d\"quoted"}, {0, "b"}, {1, "a"},
  };
  // With a cap of 2, "a" and "b" take the names. "a" is seen once on loop 0 and twice on loop 1,
  // giving 3, and "b" once on each, giving 2. Two of "c" and one of the quoted name make 3 under
  // other.
  for (const auto& s : seen) metrics.Shard(s.loop)->CountApp(s.app);
  const std::string text = metrics.Render();
  const struct {
    std::string series;
    std::optional<std::string> value;
  } want[] = {
      {R"(gateway_app_requests_total{app="a"})", "3"},
      {R"(gateway_app_requests_total{app="b"})", "2"},
      {R"(gateway_app_requests_total{app="c"})", std::nullopt},
      {R"(gateway_app_requests_total{app="d\"quoted"})", std::nullopt},
      {"gateway_app_requests_other_total", "3"},
  };
  for (const auto& w : want) EXPECT_EQ(SampleOf(text, w.series), w.value) << w.series;
}

// What each loop counted, summed at scrape time.
TEST(Metrics, RendersTheSumOfEveryLoop) {
  Metrics metrics;
  metrics.limiter_buckets = [] { return size_t{4}; };
  // The five numbers differ, so a value rendered under the wrong pool series fails the test.
  metrics.store_stats = [] { return StoreStats{8, 3, 2, 5, 1}; };
  for (size_t i = 0; i < 3; ++i) metrics.AddLoop(i);
  EXPECT_EQ(metrics.Shard(3), nullptr);

  for (size_t i = 0; i < 3; ++i) {
    LoopShard& s = *metrics.Shard(i);
    s.Count(Outcome::kPassed);
    // 3 ms falls between the bounds 0.0025 and 0.005, so the first bucket stays at 0 and the next
    // holds all three.
    s.ObserveRequest(3ms);
    s.RequestBegins();
  }
  metrics.Shard(2)->Count(Outcome::kUnauthorized);
  metrics.Shard(1)->Count(Outcome::kUnauthorized);
  // Three requests began and one ends here, which leaves 2 in flight.
  metrics.Shard(1)->RequestEnds();
  // 20 s lies above the 10 s bound, so it shows only in the +Inf bucket and the sum.
  metrics.Shard(0)->ObserveUpstream(20s);
  metrics.Shard(0)->TunnelOpens();

  const std::string text = metrics.Render();
  const struct {
    std::string series, value;
  } want[] = {
      {R"(gateway_requests_total{outcome="passed"})", "3"},
      {R"(gateway_requests_total{outcome="unauthorized"})", "2"},
      {R"(gateway_requests_total{outcome="rate_limited"})", "0"},
      {R"(gateway_requests_total{outcome="bad_gateway"})", "0"},
      {R"(gateway_requests_total{outcome="upgraded"})", "0"},
      {R"(gateway_request_duration_seconds_bucket{le="0.0025"})", "0"},
      {R"(gateway_request_duration_seconds_bucket{le="0.005"})", "3"},
      {R"(gateway_request_duration_seconds_bucket{le="+Inf"})", "3"},
      {"gateway_request_duration_seconds_count", "3"},
      {"gateway_request_duration_seconds_sum", "0.009"},
      {R"(gateway_upstream_response_seconds_bucket{le="10"})", "0"},
      {R"(gateway_upstream_response_seconds_bucket{le="+Inf"})", "1"},
      {"gateway_upstream_response_seconds_sum", "20"},
      {"gateway_requests_in_flight", "2"},
      {"gateway_tunnels_open", "1"},
      {"gateway_limiter_buckets", "4"},
      {"gateway_keystore_pool_max_connections", "8"},
      {"gateway_keystore_pool_open_connections", "3"},
      {"gateway_keystore_pool_in_use_connections", "2"},
      {"gateway_keystore_pool_waits_total", "5"},
      {"gateway_keystore_pool_failures_total", "1"},
  };
  // Outcomes that were not counted must still appear, as "0"; a missing line would give nullopt
  // and fail.
  for (const auto& w : want) EXPECT_EQ(SampleOf(text, w.series), w.value) << w.series;
  // Every family is announced once, with its type, before its samples.
  EXPECT_NE(text.find("# TYPE gateway_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE gateway_request_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE gateway_tunnels_open gauge\n"), std::string::npos);
}

// Loops count while a scrape reads: nothing is lost, and (under ThreadSanitizer) nothing races.
TEST(Metrics, LoopsCountWhileAScrapeReads) {
  Metrics metrics(4);
  constexpr int kLoops = 3, kEach = 18000;  // each app sees kEach / 6 per loop
  // The shards exist before the threads start, because each thread dereferences its own without a
  // null check.
  for (size_t i = 0; i < kLoops; ++i) metrics.AddLoop(i);
  {
    // The jthreads join when this block closes, so the final Render sees finished counts.
    std::vector<std::jthread> loops;
    for (size_t i = 0; i < kLoops; ++i) {
      loops.emplace_back([&metrics, i] {
        LoopShard& shard = *metrics.Shard(i);
        for (int n = 0; n < kEach; ++n) {
          shard.RequestBegins();
          shard.CountApp("app-" + std::to_string(n % 6));  // four named, two other
          shard.Count(Outcome::kPassed);
          shard.ObserveRequest(1ms);
          shard.RequestEnds();
        }
      });
    }
    // The text is dropped: these calls only overlap reading with counting.
    for (int scrapes = 0; scrapes < 50; ++scrapes) metrics.Render();
  }
  const std::string text = metrics.Render();
  const std::string total = std::to_string(kLoops * kEach);
  EXPECT_EQ(SampleOf(text, R"(gateway_requests_total{outcome="passed"})"), total);
  EXPECT_EQ(SampleOf(text, "gateway_request_duration_seconds_count"), total);
  EXPECT_EQ(SampleOf(text, "gateway_requests_in_flight"), "0");
  uint64_t apps = 0;
  // Which four names win depends on thread timing, so all six are looked up and the absent ones
  // skipped.
  for (int a = 0; a < 6; ++a) {
    if (auto v =
            SampleOf(text, "gateway_app_requests_total{app=\"app-" + std::to_string(a) + "\"}")) {
      apps += std::stoull(*v);
    }
  }
  apps += std::stoull(SampleOf(text, "gateway_app_requests_other_total").value_or("0"));
  EXPECT_EQ(apps, static_cast<uint64_t>(kLoops * kEach));
  // Whichever two apps miss the cap, each was seen 3000 times on three loops: 18000 of 54000, a
  // third.
  EXPECT_EQ(SampleOf(text, "gateway_app_requests_other_total"), std::to_string(kLoops * kEach / 3));
}

}  // namespace
}  // namespace gateway
