// In-process kernels on the gateway's request path: the key format check, token verification,
// opening a sealed secret, the limiter.
#include <benchmark/benchmark.h>

#include <cmath>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "limiter.hpp"
#include "metrics.hpp"
#include "tessivo/crypto.hpp"

namespace {

void BM_ValidKey(benchmark::State& state) {
  const std::string key = tessivo::auth::NewKey("live").value();
  for (auto _ : state) benchmark::DoNotOptimize(tessivo::auth::ValidKey(key));
}
BENCHMARK(BM_ValidKey);

void BM_VerifyHS256(benchmark::State& state) {
  const std::string secret = "0123456789abcdef0123456789abcdef0123456789a";
  const std::string token =
      tessivo::SignHS256(R"({"exp":4102444800,"iat":1797332930,"sub":"user-1"})", secret);
  const double now = tessivo::UnixNow();
  for (auto _ : state) benchmark::DoNotOptimize(tessivo::VerifyHS256(token, secret, now));
}
BENCHMARK(BM_VerifyHS256);

void BM_SealerOpen(benchmark::State& state) {
  const auto sealer = tessivo::auth::NewSealer("a key encryption key").value();
  const std::string sealed = sealer.Seal("0123456789abcdef0123456789abcdef0123456789a").value();
  for (auto _ : state) benchmark::DoNotOptimize(sealer.Open(sealed));
}
BENCHMARK(BM_SealerOpen);

void BM_LimiterAllow(benchmark::State& state) {
  gateway::limiter lim(INFINITY, 100);
  std::vector<std::string> apps;
  for (int i = 0; i < 1000; ++i) apps.push_back("app-" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(lim.allow(apps[i++ % apps.size()]));
}
BENCHMARK(BM_LimiterAllow)->Threads(1)->Threads(2);

}  // namespace

// What the metrics cost one keyed request on its loop: the outcome, the app (an app the loop has
// seen), both times, the in-flight gauge. Each thread is a loop with its own shard.
void BM_MetricsCountRequest(benchmark::State& state) {
  static gateway::Metrics* const metrics = [] {
    auto* m = new gateway::Metrics;
    m->AddLoop(0);
    m->AddLoop(1);
    return m;
  }();
  gateway::LoopShard* shard = metrics->Shard(static_cast<size_t>(state.thread_index()));
  for (auto _ : state) {
    shard->RequestBegins();
    shard->Count(gateway::Outcome::kPassed);
    shard->CountApp("app-2026-12-16-northwind");  // past the short-string buffer
    shard->ObserveUpstream(std::chrono::microseconds(700));
    shard->ObserveRequest(std::chrono::microseconds(900));
    shard->RequestEnds();
  }
}
BENCHMARK(BM_MetricsCountRequest)->Threads(1)->Threads(2);

// A scrape with 1000 apps counted on two loops.
void BM_MetricsRender(benchmark::State& state) {
  gateway::Metrics metrics;
  metrics.AddLoop(0);
  metrics.AddLoop(1);
  for (int i = 0; i < 1000; ++i) metrics.Shard(i % 2)->CountApp("app-" + std::to_string(i));
  for (auto _ : state) benchmark::DoNotOptimize(metrics.Render());
}
BENCHMARK(BM_MetricsRender);

BENCHMARK_MAIN();
