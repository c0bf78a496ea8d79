// gateway: authenticates every request, holds each app to its rate, and proxies to the router.
#include <signal.h>

#include <boost/url/parse.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "acceleration/internal/auth/auth.hpp"
#include "tessivo/text.hpp"
#include "config.hpp"
#include "limiter.hpp"
#include "lookup.hpp"
#include "proxy.hpp"
#include "server.hpp"

namespace gateway {
namespace {

// What the waiting entry wakes up for: the first stop signal, or the serving task's error
// (a queue with room for one, so the serving task never blocks on it).
class Events {
 public:
  void Signal() {
    std::lock_guard lock(mu_);
    signaled_ = true;
    cv_.notify_all();
  }
  void PutError(tessivo::Error err) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(err);
    cv_.notify_all();
  }
  // Blocks until either arrives; returns the error, or nullopt for the signal.
  std::optional<tessivo::Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signaled_ || error_.has_value(); });
    if (error_) return error_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
  std::optional<tessivo::Error> error_;
};

// Turns SIGINT and SIGTERM into Events::Signal until released. Both signals are blocked in
// every thread (they inherit the mask), so none of them kills the process meanwhile.
class SignalWatch {
 public:
  explicit SignalWatch(Events& events) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::jthread([this, &events](std::stop_token stop) {
      const timespec tick{0, 100'000'000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) events.Signal();
      }
    });
  }
  ~SignalWatch() {
    thread_.request_stop();
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{}, old_{};
  std::jthread thread_;
};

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
  Server server({addr, readHeaderTimeout, idleTimeout, maxHeaderBytes, 0, keys->bindLoop},
                std::move(handler), logger);

  Events events;
  SignalWatch signals(events);
  std::jthread serving([&] {
    logger->Info("gateway listening", {{"addr", addr}, {"upstream", Redacted(upstream)}});
    auto st = server.ListenAndServe();
    if (!st && !st.error().SameAs(Server::ErrServerClosed)) events.PutError(st.error());
  });

  if (auto err = events.Wait()) return tessivo::Fail(*err);
  return server.Shutdown(std::chrono::steady_clock::now() + shutdownGrace);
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
