#include "config.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>

#include "cpus.hpp"
#include "tessivo/encoding.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"

namespace gateway {
namespace {

std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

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

std::string envOr(const char* name, std::string_view fallback) {
  const std::string_view v = tessivo::TrimSpace(Getenv(name));
  return std::string(v.empty() ? fallback : v);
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

double rateLimit() {
  double v;
  if (ParseFloat(Getenv("GATEWAY_RATE_PER_SECOND"), v) && v > 0) return v;
  return defaultRate;
}

int64_t burst() {
  int64_t v;
  if (ParseInt(Getenv("GATEWAY_BURST"), v) && v >= 1) return v;
  return defaultBurst;
}

tessivo::Result<std::chrono::nanoseconds> RedisBudget() {
  const std::string text = envOr("GATEWAY_LIMITER_REDIS_TIMEOUT", "");
  if (text.empty()) return std::chrono::nanoseconds(defaultRedisBudget);
  auto d = tessivo::ParseDuration(text);
  if (!d || *d <= std::chrono::nanoseconds::zero() || *d > maxRedisBudget) {
    return tessivo::Fail("GATEWAY_LIMITER_REDIS_TIMEOUT " + tessivo::Quote(text) +
                         ": a duration above 0 and at most 1s, like 5ms");
  }
  return *d;
}

unsigned EventLoops() {
  static const unsigned n = [] {
    int64_t v;
    if (ParseInt(Getenv("GATEWAY_THREADS"), v) && v >= 1 && v <= maxThreads) {
      return static_cast<unsigned>(v);
    }
    return UsableCPUs().usable;
  }();
  return n;
}

size_t defaultMaxConns() { return std::max<size_t>(4, 4 * size_t{EventLoops()}); }

std::vector<RefusedSetting> RefusedSettings() {
  std::vector<RefusedSetting> out;
  auto check = [&out](const char* variable, bool accepted, std::string fallback) {
    const std::string_view value = Getenv(variable);
    if (!value.empty() && !accepted) out.push_back({variable, std::string(value), std::move(fallback)});
  };
  double rate;
  check("GATEWAY_RATE_PER_SECOND", ParseFloat(Getenv("GATEWAY_RATE_PER_SECOND"), rate) && rate > 0,
        [] {
          char text[32];
          std::snprintf(text, sizeof text, "%g", defaultRate);
          return std::string(text);
        }());
  int64_t n;
  check("GATEWAY_BURST", ParseInt(Getenv("GATEWAY_BURST"), n) && n >= 1,
        std::to_string(defaultBurst));
  check("GATEWAY_THREADS", ParseInt(Getenv("GATEWAY_THREADS"), n) && n >= 1 && n <= int64_t{maxThreads},
        std::to_string(UsableCPUs().usable));
  check("GATEWAY_POSTGRES_MAX_CONNS",
        ParseInt(envOr("GATEWAY_POSTGRES_MAX_CONNS", ""), n) && n >= 1,
        std::to_string(defaultMaxConns()));
  return out;
}

bool AccessLogOn() {
  const std::string v = tessivo::ToLowerASCII(tessivo::TrimASCII(Getenv("GATEWAY_ACCESS_LOG")));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

tessivo::log::Level logLevel() {
  const std::string v = tessivo::ToLowerASCII(Getenv("GATEWAY_LOG_LEVEL"));
  if (v == "debug") return tessivo::log::Level::Debug;
  if (v == "warn") return tessivo::log::Level::Warn;
  if (v == "error") return tessivo::log::Level::Error;
  return tessivo::log::Level::Info;
}

}  // namespace gateway
