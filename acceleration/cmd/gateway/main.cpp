// gateway: authenticates every request, holds each app to its rate, and proxies to the router.
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

#include "acceleration/internal/auth/auth.hpp"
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
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"

namespace gateway {
namespace {

// What the gateway serves with, made from its Config by Build. Owned by the main thread, which
// runs loop 0 in Serve. The key store is closed last, once the server (its loops stopped and
// joined) and the metrics listener are gone.
struct Parts {
  std::shared_ptr<tessivo::log::Logger> logger;
  std::unique_ptr<KeyLookup> keys;
  std::shared_ptr<SharedLimiter> shared;  // with a Redis URL only
  std::unique_ptr<Server> server;
  std::optional<MetricsListener> metrics_listener;  // with a metrics address only

  explicit Parts(std::shared_ptr<tessivo::log::Logger> logger) : logger(std::move(logger)) {}
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    metrics_listener.reset();
    server.reset();
    if (keys) {
      if (auto st = keys->closeStore(); !st) {
        logger->Error("could not close the key store", {{"error", st.error()}});
      }
    }
  }
};

// Opens the key store and makes the limiters, the metrics, the proxy and the server over them,
// and binds the metrics listener; the first that fails is the error.
tessivo::Result<std::unique_ptr<Parts>> Build(const Config& config,
                                              const std::shared_ptr<tessivo::log::Logger>& logger) {
  auto parts = std::make_unique<Parts>(logger);
  auto keys = newLookup(config.postgres_dsn, config.auth_kek, logger,
                        {config.postgres_max_conns, config.threads});
  if (!keys) return tessivo::Fail(keys.error());
  parts->keys = std::move(*keys);
  KeyLookup& lookup = *parts->keys;

  // The lookup is the parts' key store: it outlives every request the server serves.
  auto authenticator =
      tessivo::auth::New("api_key", [&lookup](tessivo::Context ctx, std::string key) {
        return lookup.lookup(std::move(ctx), std::move(key));
      });
  if (!authenticator) return tessivo::Fail(authenticator.error());
  auto lim = std::make_shared<limiter>(config.rate_per_second, config.burst);
  ProxyOptions proxy_options;
  proxy_options.access_log = config.access_log;
  proxy_options.tls = config.upstream_tls;
  if (config.limiter_redis) {
    parts->shared =
        std::make_shared<SharedLimiter>(*config.limiter_redis, config.rate_per_second, config.burst,
                                        config.limiter_redis_timeout, lim, logger);
    proxy_options.shared_limiter = parts->shared;
  }
  std::shared_ptr<Metrics> metrics;
  if (!config.metrics_addr.empty()) {
    metrics = std::make_shared<Metrics>();
    metrics->limiter_buckets = [lim] { return lim->size(); };
    metrics->store_stats = [&lookup] { return lookup.Connections(); };
    if (auto shared = parts->shared) {
      metrics->limiter_redis_fallbacks = [shared] { return shared->Fallbacks(); };
    }
  }
  HandlerFactory proxy =
      newProxy(config.upstream, *authenticator, lim, logger, std::move(proxy_options), metrics);

  // Each loop's handler is the proxy's, with the loop's own connection to the key store.
  auto handlers = [&lookup, &proxy](asio::io_context& loop, size_t index) {
    lookup.BindLoop(loop, index);
    return proxy(loop, index);
  };
  parts->server = std::make_unique<Server>(
      ServerOptions{config.addr, readHeaderTimeout, idleTimeout, kMaxHeaderBytes, config.threads},
      handlers, logger);

  // The metrics are served on loop 0, beside its share of the proxy's connections.
  if (metrics) {
    parts->metrics_listener.emplace(parts->server->Executor(), metrics, logger);
    if (auto st = parts->metrics_listener->Listen(config.metrics_addr); !st) {
      return tessivo::Fail(st.error());
    }
  }
  return parts;
}

// Says what the gateway runs with, then runs loop 0 on this thread until the graceful stop has
// drained; the stop's outcome, or why the server could not listen.
tessivo::Status Serve(Parts& parts, const Config& config, const OpenFileLimit& files) {
  Server& server = *parts.server;
  const auto& logger = parts.logger;
  // The first SIGINT or SIGTERM begins the graceful stop, on the server's loop 0; later ones
  // are caught and change nothing.
  tessivo::Status stopped;  // the graceful stop's outcome, set on loop 0
  asio::signal_set signals(server.Executor(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (parts.metrics_listener) parts.metrics_listener->Close();
    server.Shutdown(std::chrono::steady_clock::now() + shutdownGrace,
                    [&stopped](tessivo::Status st) { stopped = std::move(st); });
  });

  const CPUCount cpus = UsableCPUs();
  char quota[32] = "none";
  if (cpus.quota) std::snprintf(quota, sizeof quota, "%g", *cpus.quota);
  for (const auto& r : config.refused) {
    logger->Warn("setting refused, default used",
                 {{"variable", r.variable}, {"value", r.value}, {"default", r.fallback}});
  }
  logger->Debug("event loops",
                {{"threads", config.threads}, {"cpus", cpus.affinity}, {"cpu_quota", quota}});
  const auto text = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
  };
  if (files.error) {
    logger->Warn(
        "could not raise the open file limit",
        {{"limit", text(files.soft)}, {"hard", text(files.hard)}, {"error", *files.error}});
  } else {
    logger->Debug(
        "open file limit",
        {{"limit", text(files.soft)}, {"was", text(files.before)}, {"hard", text(files.hard)}});
  }
  if (parts.shared) {
    logger->Info("rate limits shared in redis",
                 {{"redis", tessivo::RedactURL(config.limiter_redis_url)},
                  {"timeout", tessivo::FormatDuration(config.limiter_redis_timeout)}});
  }
  logger->Info("gateway listening",
               {{"addr", config.addr}, {"upstream", tessivo::RedactURL(config.upstream.buffer())}});
  if (parts.metrics_listener) {
    logger->Info("metrics listening",
                 {{"addr", config.metrics_addr},
                  {"port", static_cast<uint64_t>(parts.metrics_listener->Port())}});
  }
  // Runs loop 0 on this thread until the stop has drained, or fails to listen.
  if (auto st = server.ListenAndServe(); !st && !st.error().SameAs(Server::ErrServerClosed)) {
    return st;
  }
  return stopped;
}

tessivo::Status Run(const tessivo::Result<Config>& config,
                    const std::shared_ptr<tessivo::log::Logger>& logger,
                    const OpenFileLimit& files) {
  if (!config) return tessivo::Fail(config.error());
  auto parts = Build(*config, logger);
  if (!parts) return tessivo::Fail(parts.error());
  return Serve(**parts, *config, files);
}

}  // namespace
}  // namespace gateway

int main() {
  // First, while this is the only thread: every connection costs a descriptor.
  const gateway::OpenFileLimit files = gateway::RaiseOpenFileLimit();
  const auto config = gateway::LoadConfig();
  // A setting that stops the gateway is an error record, written at any level.
  auto logger =
      tessivo::log::Logger::Stderr(config ? config->log_level : tessivo::log::Level::Info);
  tessivo::log::SetDefault(logger);
  if (auto st = gateway::Run(config, logger, files); !st) {
    logger->Error("gateway stopped", {{"error", st.error()}});
    return 1;
  }
  return 0;
}
