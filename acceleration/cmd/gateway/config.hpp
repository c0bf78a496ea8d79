// The gateway's settings, all from GATEWAY_* environment variables: one Config, filled and
// checked by LoadConfig, read nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "redis_link.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace boost::asio::ssl {
class context;
}

namespace gateway {

inline constexpr std::chrono::seconds readHeaderTimeout{10};
inline constexpr std::chrono::seconds idleTimeout{600};
inline constexpr std::chrono::seconds shutdownGrace{30};
// How long a request may wait for its key to be looked up (a free database connection and the
// two statements) before it is refused.
inline constexpr std::chrono::seconds kLookupTimeout{10};
// Request line and headers together.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// GATEWAY_THREADS is at most this many event loops.
inline constexpr unsigned maxThreads = 1024;
// GATEWAY_LIMITER_REDIS_TIMEOUT is at most this long.
inline constexpr std::chrono::seconds maxRedisBudget{1};

// A setting that was given but refused, so that its default serves instead: what start-up
// warns about. Values from the environment, as given.
struct RefusedSetting {
  std::string variable, value, fallback;
};

// Every setting, each field from its variable; the defaults and the rules are in LoadConfig's
// table (config.cpp). A plain value: copy it, or build one by hand in a test.
struct Config {
  std::string addr;  // GATEWAY_ADDR: host:port to listen on, not checked before the listen
  // GATEWAY_UPSTREAM: the router's base URL.
  boost::urls::url upstream;
  // GATEWAY_UPSTREAM_CA_FILE, read: whom an https router must prove itself to, the bundle's
  // authorities or (without a bundle) the system's trust store. Null for a plain http router
  // when no bundle is named. Shared read-only by every event loop.
  std::shared_ptr<boost::asio::ssl::context> upstream_tls;
  std::string postgres_dsn;    // GATEWAY_POSTGRES_DSN, verbatim
  std::string auth_kek;        // GATEWAY_AUTH_KEK, verbatim: its exact bytes derive the AES key
  double rate_per_second = 0;  // GATEWAY_RATE_PER_SECOND: tokens per second, above zero (inf too)
  int64_t burst = 0;           // GATEWAY_BURST: each app's bucket capacity, at least 1
  // GATEWAY_LIMITER_REDIS_URL: where the buckets are shared, and the URL as given (for the log);
  // nullopt and empty when unset.
  std::optional<RedisTarget> limiter_redis;
  std::string limiter_redis_url;
  // GATEWAY_LIMITER_REDIS_TIMEOUT: how long a request waits at most for Redis's answer before
  // its own gateway's bucket decides; read only with a Redis URL.
  std::chrono::nanoseconds limiter_redis_timeout{};
  tessivo::log::Level log_level = tessivo::log::Level::Info;  // GATEWAY_LOG_LEVEL
  size_t postgres_max_conns = 0;  // GATEWAY_POSTGRES_MAX_CONNS: the key store's bound
  unsigned threads = 0;           // GATEWAY_THREADS: event loops, 1 to maxThreads
  bool access_log = false;        // GATEWAY_ACCESS_LOG: a record for each finished request
  std::string metrics_addr;       // GATEWAY_METRICS_ADDR: empty, no listener and nothing counted

  // The settings given but refused, in the table's order: their defaults serve, and start-up
  // warns of each.
  std::vector<RefusedSetting> refused;
};

// A variable's text, "" when it is unset: the process's environment, or what a test gives.
using Environment = std::function<std::string(std::string_view variable)>;
std::string ProcessEnvironment(std::string_view variable);

// Reads every setting from `env` in the table's order and checks it: the Config, or the first
// setting that stops the gateway at start (its error as start-up reports it). Reading
// GATEWAY_UPSTREAM_CA_FILE reads the bundle (blocks); GATEWAY_THREADS's default counts the
// usable CPUs.
tessivo::Result<Config> LoadConfig(const Environment& env = ProcessEnvironment);

// LoadConfig's checks of GATEWAY_POSTGRES_DSN and then GATEWAY_AUTH_KEK, for a key store opened
// from values given some other way.
tessivo::Status CheckKeyStoreSettings(std::string_view dsn, std::string_view kek);

// GATEWAY_UPSTREAM's text parsed as a URL reference. A syntax error names the part that is
// malformed: `parse "http://[::1": missing "]" after the IPv6 address of the host`.
tessivo::Result<boost::urls::url> ParseUpstream(std::string_view text);

// The number parsers behind GATEWAY_RATE_PER_SECOND and the integer settings: a strict float
// (and inf, infinity, nan in any case), and a 64-bit decimal with an optional sign.
bool ParseFloat(std::string_view s, double& out);
bool ParseInt(std::string_view s, int64_t& out);

}  // namespace gateway
