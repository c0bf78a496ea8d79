// In-process kernels on the gateway's request path: the key format check, token verification,
// opening a sealed secret, the limiter.
#include <benchmark/benchmark.h>

#include <cmath>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "tessivo/crypto.hpp"
#include "limiter.hpp"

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

BENCHMARK_MAIN();
