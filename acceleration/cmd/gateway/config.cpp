#include "config.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "acceleration/internal/auth/sealer.hpp"
#include "cpus.hpp"
#include "server.hpp"
#include "tessivo/encoding.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"
#include "tls.hpp"

namespace gateway {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What is wrong with one part of a URL: a character that the part may not hold, or a "%" not
// followed by two hexadecimal digits. Empty when the part is sound. Besides `extra`, a part may
// hold letters, digits, "-._~" and "!$&'()*+,;=" (RFC 3986's unreserved and sub-delims).
std::string PartProblem(std::string_view part, std::string_view extra, std::string_view name) {
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=";
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || tessivo::HexDigitValue(part[i + 1]) < 0 ||
          tessivo::HexDigitValue(part[i + 2]) < 0) {
        return "invalid percent-encoding " + tessivo::Quote(part.substr(i, 3)) + " in the " +
               std::string(name);
      }
      i += 2;
      continue;
    }
    if (IsAlpha(c) || IsDigit(c) || kPlain.find(c) != std::string_view::npos ||
        extra.find(c) != std::string_view::npos) {
      continue;
    }
    return "invalid character " + tessivo::Quote(std::string_view(&c, 1)) + " in the " +
           std::string(name);
  }
  return "";
}

// Why `text` is not a URL reference, part by part in the order of RFC 3986's grammar.
std::string URLProblem(std::string_view text) {
  std::string_view rest = text;
  const size_t stop = rest.find_first_of(":/?#");
  if (stop != std::string_view::npos && rest[stop] == ':') {
    const std::string_view scheme = rest.substr(0, stop);
    if (scheme.empty()) return "missing scheme before \":\"";
    bool ok = IsAlpha(scheme[0]);
    for (const char c : scheme)
      ok = ok && (IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.');
    if (!ok) return "invalid scheme " + tessivo::Quote(scheme);
    rest.remove_prefix(stop + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view hostport = rest.substr(0, end);
    rest.remove_prefix(end);
    if (const size_t at = hostport.rfind('@'); at != std::string_view::npos) {
      if (auto p = PartProblem(hostport.substr(0, at), ":", "user info"); !p.empty()) return p;
      hostport.remove_prefix(at + 1);
    }
    std::string_view port;
    if (hostport.starts_with('[')) {
      const size_t close = hostport.find(']');
      if (close == std::string_view::npos)
        return "missing \"]\" after the IPv6 address of the host";
      const std::string_view literal = hostport.substr(1, close - 1);
      const bool future = literal.starts_with('v') || literal.starts_with('V');
      if (!future && !boost::urls::parse_ipv6_address(literal)) {
        return "invalid IPv6 address " + tessivo::Quote(literal) + " in the host";
      }
      const std::string_view after = hostport.substr(close + 1);
      if (!after.empty() && after[0] != ':') {
        return "unexpected " + tessivo::Quote(after) + " after the host";
      }
      if (!after.empty()) port = after.substr(1);
    } else {
      const size_t colon = hostport.rfind(':');
      if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
      if (auto p = PartProblem(hostport.substr(0, std::min(colon, hostport.size())), "", "host");
          !p.empty()) {
        return p;
      }
    }
    for (const char c : port) {
      if (!IsDigit(c)) return "invalid port " + tessivo::Quote(port);
    }
  }
  const size_t fragment_at = std::min(rest.find('#'), rest.size());
  const size_t query_at = std::min(rest.find('?'), fragment_at);
  if (auto p = PartProblem(rest.substr(0, query_at), ":@/", "path"); !p.empty()) return p;
  const std::string_view query = rest.substr(query_at, fragment_at - query_at);
  if (auto p = PartProblem(query.substr(std::min<size_t>(1, query.size())), ":@/?", "query");
      !p.empty()) {
    return p;
  }
  const std::string_view fragment = rest.substr(fragment_at);
  if (auto p =
          PartProblem(fragment.substr(std::min<size_t>(1, fragment.size())), ":@/?", "fragment");
      !p.empty()) {
    return p;
  }
  return "";
}

}  // namespace

tessivo::Result<boost::urls::url> ParseUpstream(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (parsed) return boost::urls::url(*parsed);
  std::string problem = URLProblem(text);
  if (problem.empty()) problem = "malformed URL (" + parsed.error().message() + ")";
  return tessivo::Fail("parse " + tessivo::Quote(text) + ": " + problem);
}

bool ParseFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  }
  double v = 0;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  std::from_chars_result r;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Hexadecimal floats need a binary exponent, as in 0x1p-2.
    if (s.find_first_of("pP") == std::string_view::npos) return false;
    r = std::from_chars(first + 2, last, v, std::chars_format::hex);
  } else {
    r = std::from_chars(first, last, v, std::chars_format::general);
  }
  if (r.ec != std::errc() || r.ptr != last) return false;
  out = negative ? -v : v;
  return true;
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-' || s.front() == '+') return false;
  }
  const char* last = s.data() + s.size();
  const auto r = std::from_chars(s.data(), last, out, 10);
  return r.ec == std::errc() && r.ptr == last;
}

std::string ProcessEnvironment(std::string_view variable) {
  const char* v = std::getenv(std::string(variable).c_str());
  return v ? v : "";
}

namespace {

// What a parser answers for a text it does not take, when the refusal needs no other reason.
constinit tessivo::Error::Sentinel kRefusedNode("refused");
constinit const tessivo::Error ErrRefused(kRefusedNode);

// How a variable's text is taken: as it is, or trimmed of white space (so that a value of only
// white space counts as unset).
enum class Read { kVerbatim, kTrimmed };

// A setting's default, as text: fixed, or worked out from the settings read before it.
struct Default {
  Default(const char* text) : text(text) {}
  Default(std::string (*computed)(const Config&)) : computed(computed) {}
  std::string For(const Config& config) const {
    return computed != nullptr ? computed(config) : std::string(text);
  }
  std::string_view text;
  std::string (*computed)(const Config&) = nullptr;
};

// One setting: its variable, how its text is read, its default, the parser that puts a text into
// the Config (an error refuses the text), and what a refusal means. The default is parsed like
// a given text, when the variable is unset or empty and when a given text is refused. `error`
// empty: a refused text gives way to the default, with a warning at start. Otherwise the refusal
// stops the gateway with this text, where {variable} stands for the variable, {quoted} for the
// text refused, quoted, and {cause} for the parser's error (which the error then wraps).
struct Setting {
  const char* variable;
  Read read;
  Default fallback;
  tessivo::Status (*parse)(std::string_view text, Config& config);
  std::string_view error;
};

tessivo::Status TakeLogLevel(std::string_view text, Config& config) {
  const std::string v = tessivo::ToLowerASCII(text);
  config.log_level = v == "debug"   ? tessivo::log::Level::Debug
                     : v == "warn"  ? tessivo::log::Level::Warn
                     : v == "error" ? tessivo::log::Level::Error
                                    : tessivo::log::Level::Info;
  return {};
}

tessivo::Status TakeAddr(std::string_view text, Config& config) {
  config.addr = text;
  return {};
}

tessivo::Status TakeUpstream(std::string_view text, Config& config) {
  auto url = ParseUpstream(text);
  if (!url) return tessivo::Fail(url.error());
  config.upstream = std::move(*url);
  return {};
}

// A bundle named is read whatever the router's scheme, so that a bad one is found at start.
tessivo::Status TakeTrust(std::string_view ca_file, Config& config) {
  if (ca_file.empty() && config.upstream.scheme() != "https") return {};
  auto tls = NewUpstreamTls(ca_file);
  if (!tls) return tessivo::Fail(tls.error());
  config.upstream_tls = std::move(*tls);
  return {};
}

tessivo::Status TakeAccessLog(std::string_view text, Config& config) {
  const std::string v = tessivo::ToLowerASCII(tessivo::TrimASCII(text));
  config.access_log = v == "1" || v == "true" || v == "yes" || v == "on";
  return {};
}

tessivo::Status TakeMetricsAddr(std::string_view text, Config& config) {
  if (!text.empty()) {
    if (auto endpoint = ResolveListenAddr(std::string(text)); !endpoint) {
      return tessivo::Fail(endpoint.error());
    }
  }
  config.metrics_addr = text;
  return {};
}

tessivo::Status TakeRedisURL(std::string_view text, Config& config) {
  if (text.empty()) return {};
  auto target = ParseRedisURL(text);
  if (!target) return tessivo::Fail(target.error());
  config.limiter_redis = std::move(*target);
  config.limiter_redis_url = text;
  return {};
}

// Without a Redis URL the timeout is not read at all.
tessivo::Status TakeRedisTimeout(std::string_view text, Config& config) {
  if (!config.limiter_redis) return {};
  auto d = tessivo::ParseDuration(text);
  if (!d || *d <= std::chrono::nanoseconds::zero() || *d > maxRedisBudget) {
    return tessivo::Fail(ErrRefused);
  }
  config.limiter_redis_timeout = *d;
  return {};
}

tessivo::Status TakeDSN(std::string_view text, Config& config) {
  if (text.empty()) return tessivo::Fail(ErrRefused);
  config.postgres_dsn = text;
  return {};
}

tessivo::Status TakeKEK(std::string_view text, Config& config) {
  if (auto sealer = tessivo::auth::NewSealer(text); !sealer) return tessivo::Fail(sealer.error());
  config.auth_kek = text;
  return {};
}

tessivo::Status TakeRate(std::string_view text, Config& config) {
  double v;
  if (!(ParseFloat(text, v) && v > 0)) return tessivo::Fail(ErrRefused);
  config.rate_per_second = v;
  return {};
}

tessivo::Status TakeBurst(std::string_view text, Config& config) {
  int64_t v;
  if (!(ParseInt(text, v) && v >= 1)) return tessivo::Fail(ErrRefused);
  config.burst = v;
  return {};
}

std::string OnePerUsableCPU(const Config&) { return std::to_string(UsableCPUs().usable); }

tessivo::Status TakeThreads(std::string_view text, Config& config) {
  int64_t v;
  if (!(ParseInt(text, v) && v >= 1 && v <= int64_t{maxThreads})) return tessivo::Fail(ErrRefused);
  config.threads = static_cast<unsigned>(v);
  return {};
}

std::string FourPerLoop(const Config& config) {
  return std::to_string(std::max<size_t>(4, 4 * size_t{config.threads}));
}

// Trimmed here rather than by its row: a value of only white space is refused, not unset.
tessivo::Status TakeMaxConns(std::string_view text, Config& config) {
  int64_t v;
  if (!(ParseInt(tessivo::TrimSpace(text), v) && v >= 1)) return tessivo::Fail(ErrRefused);
  config.postgres_max_conns = static_cast<size_t>(v);
  return {};
}

// In the order they are read: a parser or a default may use the settings above it, and of
// several refusals that stop the gateway the first is the one reported.
const Setting kSettings[] = {
    // variable, read, default, parser, refused
    {"GATEWAY_LOG_LEVEL", Read::kVerbatim, "info", TakeLogLevel, ""},
    {"GATEWAY_ADDR", Read::kTrimmed, ":8081", TakeAddr, ""},
    {"GATEWAY_UPSTREAM", Read::kTrimmed, "http://127.0.0.1:8080", TakeUpstream, "{cause}"},
    {"GATEWAY_UPSTREAM_CA_FILE", Read::kTrimmed, "", TakeTrust, "{cause}"},
    {"GATEWAY_ACCESS_LOG", Read::kVerbatim, "", TakeAccessLog, ""},
    {"GATEWAY_METRICS_ADDR", Read::kTrimmed, "", TakeMetricsAddr, "{variable}: {cause}"},
    {"GATEWAY_LIMITER_REDIS_URL", Read::kTrimmed, "", TakeRedisURL, "{variable}: {cause}"},
    {"GATEWAY_LIMITER_REDIS_TIMEOUT", Read::kTrimmed, "5ms", TakeRedisTimeout,
     "{variable} {quoted}: a duration above 0 and at most 1s, like 5ms"},
    {"GATEWAY_POSTGRES_DSN", Read::kVerbatim, "", TakeDSN,
     "{variable} is required: it is where the keys are"},
    {"GATEWAY_AUTH_KEK", Read::kVerbatim, "", TakeKEK, "{variable}: {cause}"},
    {"GATEWAY_RATE_PER_SECOND", Read::kVerbatim, "50", TakeRate, ""},
    {"GATEWAY_BURST", Read::kVerbatim, "100", TakeBurst, ""},
    {"GATEWAY_THREADS", Read::kVerbatim, OnePerUsableCPU, TakeThreads, ""},
    {"GATEWAY_POSTGRES_MAX_CONNS", Read::kVerbatim, FourPerLoop, TakeMaxConns, ""},
};

// The error that a refusal of `text` stops the gateway with: the row's text filled in.
tessivo::Error StopError(const Setting& setting, std::string_view text,
                         const tessivo::Error& cause) {
  if (setting.error == "{cause}") return cause;
  std::string message;
  bool wraps = false;
  for (std::string_view rest = setting.error; !rest.empty();) {
    if (rest.starts_with("{variable}")) {
      message += setting.variable;
      rest.remove_prefix(std::string_view("{variable}").size());
    } else if (rest.starts_with("{quoted}")) {
      message += tessivo::Quote(text);
      rest.remove_prefix(std::string_view("{quoted}").size());
    } else if (rest.starts_with("{cause}")) {
      message += cause.Message();
      wraps = true;
      rest.remove_prefix(std::string_view("{cause}").size());
    } else {
      message += rest.front();
      rest.remove_prefix(1);
    }
  }
  return wraps ? tessivo::Error(std::move(message), cause) : tessivo::Error(std::move(message));
}

// Reads one setting from the text `given` for it ("" when unset) into `config`.
tessivo::Status Apply(const Setting& setting, std::string_view given, Config& config) {
  const std::string_view text = setting.read == Read::kTrimmed ? tessivo::TrimSpace(given) : given;
  const std::string fallback = setting.fallback.For(config);
  if (!text.empty()) {
    auto taken = setting.parse(text, config);
    if (taken) return {};
    if (!setting.error.empty()) return tessivo::Fail(StopError(setting, text, taken.error()));
    config.refused.push_back({setting.variable, std::string(given), fallback});
  }
  if (auto taken = setting.parse(fallback, config); !taken) {
    return tessivo::Fail(StopError(setting, fallback, taken.error()));
  }
  return {};
}

const Setting& Row(std::string_view variable) {
  for (const Setting& setting : kSettings) {
    if (setting.variable == variable) return setting;
  }
  std::abort();  // only called with the variables of the table
}

}  // namespace

tessivo::Result<Config> LoadConfig(const Environment& env) {
  Config config;
  for (const Setting& setting : kSettings) {
    if (auto st = Apply(setting, env(setting.variable), config); !st) {
      return tessivo::Fail(st.error());
    }
  }
  return config;
}

tessivo::Status CheckKeyStoreSettings(std::string_view dsn, std::string_view kek) {
  Config scratch;
  if (auto st = Apply(Row("GATEWAY_POSTGRES_DSN"), dsn, scratch); !st) return st;
  return Apply(Row("GATEWAY_AUTH_KEK"), kek, scratch);
}

}  // namespace gateway
