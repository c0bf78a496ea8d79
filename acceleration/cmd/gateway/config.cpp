#include "config.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "acceleration/internal/base/text.hpp"

namespace gateway {
namespace {

std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

std::string envOr(const char* name, std::string_view fallback) {
  const std::string_view v = accel::TrimSpace(Getenv(name));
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

accel::log::Level logLevel() {
  const std::string v = accel::ToLowerASCII(Getenv("GATEWAY_LOG_LEVEL"));
  if (v == "debug") return accel::log::Level::Debug;
  if (v == "warn") return accel::log::Level::Warn;
  if (v == "error") return accel::log::Level::Error;
  return accel::log::Level::Info;
}

}  // namespace gateway
