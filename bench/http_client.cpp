// What keeping connections alive saves the REST client: a list call against the stand-in router
// over plain HTTP, and a small GET against standin_upstream over TLS, each made with a client per
// call (a new connection, and for TLS a full handshake, every time) and with one client for every
// call (one connection, kept alive). Both servers run as processes on loopback, started on first
// use and stopped when the benchmark exits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "acceleration/acceleration.hpp"
#include "testing/process.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/tls_certs.hpp"

namespace {

using acceleration::ClientWithResponses;
using acceleration::HttpClient;
using acceleration::HttpClientOptions;

// The stand-in router, holding three configurations for the benchmark's customer.
const tessivo::test::StandinRouter& Router() {
  static const tessivo::test::StandinRouter router = [] {
    auto r = tessivo::test::StartStandinRouter();
    auto client = HttpClient();
    for (const char* name : {"fast", "accurate", "diarized"}) {
      acceleration::Request req{.Method = "POST",
                                .URL = r.URL("/v1/router/configs"),
                                .Body = std::string(R"({"name":")") + name + "\"}"};
      req.Header.Set("X-Customer-Id", "bench");
      req.Header.Set("Content-Type", "application/json");
      auto rsp = client.Do(req);
      if (!rsp || rsp->StatusCode != 201) throw std::runtime_error("cannot create a config");
    }
    return r;
  }();
  return router;
}

std::shared_ptr<ClientWithResponses> ListClient(std::shared_ptr<HttpClient> http) {
  auto client = acceleration::NewClientWithResponses(
      Router().URL("/"),
      {acceleration::WithHTTPClient(std::move(http)),
       acceleration::WithRequestEditorFn(
           [](const tessivo::Context&, acceleration::Request& req) -> tessivo::Status {
             req.Header.Set("X-Customer-Id", "bench");
             return {};
           })});
  return client.value();
}

void List(benchmark::State& state, ClientWithResponses& client) {
  auto r = client.ListRouterConfigsWithResponse({});
  if (!r || !r->JSON200 || r->JSON200->size() != 3) state.SkipWithError("the list call failed");
}

void BM_ListNewConnection(benchmark::State& state) {
  Router();
  for (auto _ : state) {
    auto client = ListClient(std::make_shared<HttpClient>());
    List(state, *client);
  }
}
BENCHMARK(BM_ListNewConnection)->UseRealTime();

void BM_ListReusedConnection(benchmark::State& state) {
  auto client = ListClient(std::make_shared<HttpClient>());
  for (auto _ : state) List(state, *client);
}
BENCHMARK(BM_ListReusedConnection)->UseRealTime();

// standin_upstream over TLS, with a certificate from an authority made here.
struct TlsServer {
  ~TlsServer() {
    upstream.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<tessivo::test::Upstream> upstream;
  std::string url;
  HttpClientOptions options;
};

const TlsServer& Tls() {
  static const auto server = [] {
    auto s = std::make_unique<TlsServer>();
    char dir[] = "/tmp/http-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
    s->dir = dir;
    const auto ca = tessivo::test::Issue("Bench CA", nullptr);
    const auto leaf = tessivo::test::Issue("localhost", &ca, "IP:127.0.0.1");
    tessivo::test::WritePem(s->dir + "/ca.pem", ca, false);
    tessivo::test::WritePem(s->dir + "/server.pem", leaf, false);
    tessivo::test::WritePem(s->dir + "/server.key", leaf, true);
    s->upstream = std::make_unique<tessivo::test::Upstream>(tessivo::test::StartUpstream(
        {"--tls-cert", s->dir + "/server.pem", "--tls-key", s->dir + "/server.key"}));
    s->url = "https://127.0.0.1:" + std::to_string(s->upstream->port) + "/health";
    s->options.CAFile = s->dir + "/ca.pem";
    return s;
  }();
  return *server;
}

void Health(benchmark::State& state, HttpClient& client) {
  auto r = client.Do({.Method = "GET", .URL = Tls().url});
  if (!r || r->StatusCode != 200) state.SkipWithError("the TLS call failed");
}

void BM_TlsGetNewConnection(benchmark::State& state) {
  Tls();
  for (auto _ : state) {
    HttpClient client(Tls().options);
    Health(state, client);
  }
}
BENCHMARK(BM_TlsGetNewConnection)->UseRealTime();

void BM_TlsGetReusedConnection(benchmark::State& state) {
  HttpClient client(Tls().options);
  for (auto _ : state) Health(state, client);
}
BENCHMARK(BM_TlsGetReusedConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
