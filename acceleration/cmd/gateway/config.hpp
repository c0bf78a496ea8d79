// The gateway's settings, all from GATEWAY_* environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace gateway {

inline constexpr double defaultRate = 50;
inline constexpr int64_t defaultBurst = 100;
inline constexpr std::chrono::seconds readHeaderTimeout{10};
inline constexpr std::chrono::seconds idleTimeout{600};
inline constexpr std::chrono::seconds shutdownGrace{30};
// How long a request may wait for its key to be looked up (a free database connection and the
// two statements) before it is refused.
inline constexpr std::chrono::seconds lookupTimeout{10};
// Request line and headers together.
inline constexpr size_t maxHeaderBytes = 1 << 20;

// The variable trimmed of white space, or the fallback when that leaves nothing.
std::string envOr(const char* name, std::string_view fallback);

// GATEWAY_RATE_PER_SECOND: tokens per second, defaultRate unless a number above zero.
double rateLimit();

// GATEWAY_BURST: bucket capacity, defaultBurst unless an integer of at least 1.
int64_t burst();

// GATEWAY_LIMITER_REDIS_TIMEOUT: how long a request waits at most for the shared limiter's
// answer before its own gateway's bucket decides; a duration above zero and at most
// maxRedisBudget ("5ms", "1.5ms", "20ms"); defaultRedisBudget when unset or empty. Anything else
// is an error that stops the gateway at start.
inline constexpr std::chrono::milliseconds defaultRedisBudget{5};
inline constexpr std::chrono::seconds maxRedisBudget{1};
tessivo::Result<std::chrono::nanoseconds> RedisBudget();

// GATEWAY_THREADS: how many event loops serve, an integer from 1 to maxThreads; otherwise one
// per CPU this process may use (UsableCPUs). Read once.
inline constexpr unsigned maxThreads = 1024;
unsigned EventLoops();

// The key store's connections when GATEWAY_POSTGRES_MAX_CONNS names none: four per event loop,
// at least four.
size_t defaultMaxConns();

// A setting that was given but refused, so that its default serves instead: what start-up
// warns about. Values from the environment, as given.
struct RefusedSetting {
  std::string variable, value, fallback;
};
// Those of GATEWAY_RATE_PER_SECOND, GATEWAY_BURST, GATEWAY_THREADS and
// GATEWAY_POSTGRES_MAX_CONNS that are set, not empty, and refused.
std::vector<RefusedSetting> RefusedSettings();

// GATEWAY_ACCESS_LOG: 1, true, yes or on (any case) writes a record for each finished request;
// anything else, none.
bool AccessLogOn();

// GATEWAY_LOG_LEVEL: debug, warn or error in any case; info otherwise.
tessivo::log::Level logLevel();

// GATEWAY_UPSTREAM's text parsed as a URL reference. A syntax error names the part that is
// malformed: `parse "http://[::1": missing "]" after the IPv6 address of the host`.
tessivo::Result<boost::urls::url> ParseUpstream(std::string_view text);

// Parsers behind rateLimit and burst, exposed for tests.
bool ParseFloat(std::string_view s, double& out);
bool ParseInt(std::string_view s, int64_t& out);

}  // namespace gateway
