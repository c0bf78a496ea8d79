// gateway: authenticates every request, holds each app to its rate, and proxies to the router.
#include <boost/asio/signal_set.hpp>
#include <boost/url/parse.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "acceleration/internal/auth/auth.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"
#include "config.hpp"
#include "cpus.hpp"
#include "limiter.hpp"
#include "limits.hpp"
#include "lookup.hpp"
#include "metrics.hpp"
#include "metrics_listener.hpp"
#include "proxy.hpp"
#include "server.hpp"
#include "shared_limiter.hpp"
#include "tls.hpp"

namespace gateway {
namespace {

const char* EnvVerbatim(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

tessivo::Status run(const std::shared_ptr<tessivo::log::Logger>& logger,
                    const OpenFileLimit& files) {
  const std::string upstream_text = envOr("GATEWAY_UPSTREAM", "http://127.0.0.1:8080");
  auto parsed = ParseUpstream(upstream_text);
  if (!parsed) return tessivo::Fail(parsed.error());
  const boost::urls::url upstream = std::move(*parsed);
  // Whom an https router must prove itself to: the bundle named, or the system's trust store.
  ProxyOptions proxy_options;
  proxy_options.access_log = AccessLogOn();
  const std::string ca_file = envOr("GATEWAY_UPSTREAM_CA_FILE", "");
  if (!ca_file.empty() || upstream.scheme() == "https") {
    auto tls = NewUpstreamTls(ca_file);
    if (!tls) return tessivo::Fail(tls.error());
    proxy_options.tls = std::move(*tls);
  }

  // GATEWAY_METRICS_ADDR: where the metrics are served; unset, nothing is counted.
  const std::string metrics_addr = envOr("GATEWAY_METRICS_ADDR", "");
  if (!metrics_addr.empty()) {
    if (auto endpoint = ResolveListenAddr(metrics_addr); !endpoint) {
      return tessivo::Fail(tessivo::Error::Wrap("GATEWAY_METRICS_ADDR", endpoint.error()));
    }
  }

  // GATEWAY_LIMITER_REDIS_URL: the buckets are kept in Redis, shared with every gateway that
  // uses it; unset, each gateway keeps its own.
  const std::string redis_url = envOr("GATEWAY_LIMITER_REDIS_URL", "");
  std::optional<RedisTarget> redis;
  std::chrono::nanoseconds redis_budget{};
  if (!redis_url.empty()) {
    auto target = ParseRedisURL(redis_url);
    if (!target) return tessivo::Fail(tessivo::Error::Wrap("GATEWAY_LIMITER_REDIS_URL", target.error()));
    auto budget = RedisBudget();
    if (!budget) return tessivo::Fail(budget.error());
    redis = std::move(*target);
    redis_budget = *budget;
  }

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
  std::shared_ptr<SharedLimiter> shared;
  if (redis) {
    shared = std::make_shared<SharedLimiter>(*redis, rateLimit(), burst(), redis_budget, lim, logger);
    proxy_options.shared_limiter = shared;
  }
  std::shared_ptr<Metrics> metrics;
  if (!metrics_addr.empty()) {
    metrics = std::make_shared<Metrics>();
    metrics->limiter_buckets = [lim] { return lim->size(); };
    metrics->store_stats = keys->connections;
    if (shared) metrics->limiter_redis_fallbacks = [shared] { return shared->Fallbacks(); };
  }
  HandlerFactory proxy =
      newProxy(upstream, *authenticator, lim, logger, std::move(proxy_options), metrics);

  const std::string addr = envOr("GATEWAY_ADDR", ":8081");
  // Each loop's handler is the proxy's, with the loop's own connection to the key store.
  auto handlers = [&keys, &proxy](asio::io_context& loop, size_t index) {
    keys->bindLoop(loop, index);
    return proxy(loop, index);
  };
  Server server({addr, readHeaderTimeout, idleTimeout, maxHeaderBytes, EventLoops()}, handlers,
                logger);

  // The metrics are served on loop 0, beside its share of the proxy's connections.
  std::optional<MetricsListener> metrics_listener;
  if (metrics) {
    metrics_listener.emplace(server.Executor(), metrics);
    if (auto st = metrics_listener->Listen(metrics_addr); !st) return st;
  }

  // The first SIGINT or SIGTERM begins the graceful stop, on the server's loop 0; later ones
  // are caught and change nothing.
  tessivo::Status stopped;  // the graceful stop's outcome, set on loop 0
  asio::signal_set signals(server.Executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (metrics_listener) metrics_listener->Close();
    server.Shutdown(std::chrono::steady_clock::now() + shutdownGrace,
                    [&stopped](tessivo::Status st) { stopped = std::move(st); });
  });

  const CPUCount cpus = UsableCPUs();
  char quota[32] = "none";
  if (cpus.quota) std::snprintf(quota, sizeof quota, "%g", *cpus.quota);
  for (const auto& r : RefusedSettings()) {
    logger->Warn("setting refused, default used",
                 {{"variable", r.variable}, {"value", r.value}, {"default", r.fallback}});
  }
  logger->Debug("event loops", {{"threads", EventLoops()}, {"cpus", cpus.affinity}, {"cpu_quota", quota}});
  const auto text = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
  };
  if (files.error) {
    logger->Warn("could not raise the open file limit",
                 {{"limit", text(files.soft)}, {"hard", text(files.hard)}, {"error", *files.error}});
  } else {
    logger->Debug("open file limit",
                  {{"limit", text(files.soft)}, {"was", text(files.before)}, {"hard", text(files.hard)}});
  }
  if (shared) {
    logger->Info("rate limits shared in redis",
                 {{"redis", RedactedRedisURL(redis_url)},
                  {"timeout", tessivo::FormatDuration(redis_budget)}});
  }
  logger->Info("gateway listening", {{"addr", addr}, {"upstream", Redacted(upstream)}});
  if (metrics_listener) {
    logger->Info("metrics listening",
                 {{"addr", metrics_addr}, {"port", static_cast<uint64_t>(metrics_listener->Port())}});
  }
  // Runs loop 0 on this thread until the stop has drained, or fails to listen.
  if (auto st = server.ListenAndServe(); !st && !st.error().SameAs(Server::ErrServerClosed)) {
    return st;
  }
  return stopped;
}

}  // namespace
}  // namespace gateway

int main() {
  // First, while this is the only thread: every connection costs a descriptor.
  const gateway::OpenFileLimit files = gateway::RaiseOpenFileLimit();
  auto logger = tessivo::log::Logger::Stderr(gateway::logLevel());
  tessivo::log::SetDefault(logger);
  if (auto st = gateway::run(logger, files); !st) {
    logger->Error("gateway stopped", {{"error", st.error()}});
    return 1;
  }
  return 0;
}
