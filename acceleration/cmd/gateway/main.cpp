// gateway: authenticates every request, holds each app to its rate, and proxies to the router.
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "acceleration/internal/auth/auth.hpp"
#include "tessivo/text.hpp"
#include "config.hpp"
#include "cpus.hpp"
#include "limiter.hpp"
#include "lookup.hpp"
#include "proxy.hpp"
#include "server.hpp"

namespace gateway {
namespace {

const char* EnvVerbatim(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

tessivo::Status run(const std::shared_ptr<tessivo::log::Logger>& logger) {
  const std::string upstream_text = envOr("GATEWAY_UPSTREAM", "http://127.0.0.1:8080");
  auto parsed = ParseUpstream(upstream_text);
  if (!parsed) return tessivo::Fail(parsed.error());
  const boost::urls::url upstream = std::move(*parsed);

  auto keys = newLookup(EnvVerbatim("GATEWAY_POSTGRES_DSN"), EnvVerbatim("GATEWAY_AUTH_KEK"), logger);
  if (!keys) return tessivo::Fail(keys.error());
  struct CloseStore {
    KeyLookup& keys;
    const std::shared_ptr<tessivo::log::Logger>& logger;
    ~CloseStore() {
      if (auto st = keys.closeStore(); !st) {
        logger->Error("could not close the key store", {{"error", st.error()}});
      }
    }
  } close_store{*keys, logger};

  auto authenticator = tessivo::auth::New("api_key", keys->lookup);
  if (!authenticator) return tessivo::Fail(authenticator.error());
  auto lim = std::make_shared<limiter>(rateLimit(), burst());
  Handler handler = newProxy(upstream, *authenticator, lim, logger);

  const std::string addr = envOr("GATEWAY_ADDR", ":8081");
  Server server({addr, readHeaderTimeout, idleTimeout, maxHeaderBytes, eventLoops(), keys->bindLoop},
                std::move(handler), logger);

  // The first SIGINT or SIGTERM begins the graceful stop, on the server's loop 0; later ones
  // are caught and change nothing.
  tessivo::Status stopped;  // the graceful stop's outcome, set on loop 0
  asio::signal_set signals(server.Executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server.Shutdown(std::chrono::steady_clock::now() + shutdownGrace,
                    [&stopped](tessivo::Status st) { stopped = std::move(st); });
  });

  const CPUCount cpus = UsableCPUs();
  char quota[32] = "none";
  if (cpus.quota) std::snprintf(quota, sizeof quota, "%g", *cpus.quota);
  logger->Debug("event loops", {{"threads", eventLoops()}, {"cpus", cpus.affinity}, {"cpu_quota", quota}});
  logger->Info("gateway listening", {{"addr", addr}, {"upstream", Redacted(upstream)}});
  // Runs loop 0 on this thread until the stop has drained, or fails to listen.
  if (auto st = server.ListenAndServe(); !st && !st.error().SameAs(Server::ErrServerClosed)) {
    return st;
  }
  return stopped;
}

}  // namespace
}  // namespace gateway

int main() {
  auto logger = tessivo::log::Logger::Stderr(gateway::logLevel());
  tessivo::log::SetDefault(logger);
  if (auto st = gateway::run(logger); !st) {
    logger->Error("gateway stopped", {{"error", st.error()}});
    return 1;
  }
  return 0;
}
