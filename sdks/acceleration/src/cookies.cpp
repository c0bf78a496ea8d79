// The cookie jar in memory, after the storage model of RFC 6265 (section 5): what a client
// needs, without a public suffix list. A Domain attribute without a dot ("com") counts as a
// public suffix; anything finer is left to the servers we talk to.
#include "acceleration/cookies.hpp"

#include <boost/url.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tessivo/text.hpp"

namespace acceleration {
namespace {

using Seconds = std::chrono::sys_seconds;
using tessivo::EqualFoldASCII;
using tessivo::ToLowerASCII;

Seconds Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Control characters would let a cookie split the Cookie header it is sent in.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// ---- Dates (RFC 6265, 5.1.1): tokens in any order, so that the RFC 1123, RFC 850 and asctime
// forms, and the variations servers send, all read.

bool IsDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) ||
         (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

// Takes `min` to `max` digits from the front of `s`; -1 when there are fewer or more.
int TakeDigits(std::string_view& s, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  int v = 0;
  for (; n < s.size() && IsDigit(s[n]); ++n) {
    if (n == max) return -1;
    v = v * 10 + (s[n] - '0');
  }
  if (n < min) return -1;
  s.remove_prefix(n);
  return v;
}

// A number of `min` to `max` digits at the front of `t`; -1 when there is none.
int LeadingNumber(std::string_view t, std::size_t min, std::size_t max) {
  return TakeDigits(t, min, max);
}

bool ParseTime(std::string_view t, int& hour, int& minute, int& second) {
  const int h = TakeDigits(t, 1, 2);
  if (h < 0 || !t.starts_with(':')) return false;
  t.remove_prefix(1);
  const int m = TakeDigits(t, 1, 2);
  if (m < 0 || !t.starts_with(':')) return false;
  t.remove_prefix(1);
  const int s = TakeDigits(t, 1, 2);
  if (s < 0) return false;
  hour = h, minute = m, second = s;
  return true;
}

int MonthOf(std::string_view t) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (t.size() >= 3 && EqualFoldASCII(t.substr(0, 3), kMonths[i])) return i + 1;
  }
  return -1;
}

std::optional<Seconds> ParseCookieDate(std::string_view text) {
  int hour = -1, minute = 0, second = 0, day = -1, month = -1, year = -1;
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && !IsDateDelimiter(text[n])) ++n;
    std::string_view token = text.substr(0, n);
    text.remove_prefix(std::min(n + 1, text.size()));
    if (token.empty()) continue;
    if (hour < 0 && ParseTime(token, hour, minute, second)) continue;
    if (day < 0 && (day = LeadingNumber(token, 1, 2)) >= 0) continue;
    if (month < 0 && (month = MonthOf(token)) >= 0) continue;
    if (year < 0) year = LeadingNumber(token, 2, 4);
  }
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (hour < 0 || day < 1 || day > 31 || month < 0 || year < 1601 || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;  // 30 February
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// ---- Set-Cookie (RFC 6265, 5.2)

// What one Set-Cookie value says; the request decides the rest.
struct SetCookie {
  std::string name, value;
  std::string domain;  // lower case, leading dot removed; empty: none given
  std::string path;    // as given; empty or not starting with "/": the default path
  std::optional<std::int64_t> max_age;
  std::optional<Seconds> expires;
  bool secure = false;
};

// An unknown attribute, or one with a value that does not read, is ignored; for the others
// the last one wins.
void ApplyAttribute(SetCookie& sc, std::string_view av) {
  const auto eq = av.find('=');
  const std::string_view name = tessivo::TrimASCII(av.substr(0, eq), " \t");
  const std::string_view value =
      eq == std::string_view::npos ? "" : tessivo::TrimASCII(av.substr(eq + 1), " \t");
  if (EqualFoldASCII(name, "Expires")) {
    if (auto t = ParseCookieDate(value)) sc.expires = t;
  } else if (EqualFoldASCII(name, "Max-Age")) {
    std::int64_t delta = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), delta);
    if (value.empty() || end != value.data() + value.size()) return;
    // Out of range: far enough in either direction; the cap keeps the sum with now in range.
    if (ec == std::errc::result_out_of_range) delta = value.starts_with('-') ? -1 : INT64_MAX;
    sc.max_age = std::min<std::int64_t>(delta, std::int64_t{1} << 40);
  } else if (EqualFoldASCII(name, "Domain")) {
    if (value.empty()) return;
    sc.domain = ToLowerASCII(value.starts_with('.') ? value.substr(1) : value);
  } else if (EqualFoldASCII(name, "Path")) {
    sc.path = value;
  } else if (EqualFoldASCII(name, "Secure")) {
    sc.secure = true;
  }  // HttpOnly is for scripts in a browser; nothing to do here.
}

std::optional<SetCookie> ParseSetCookie(std::string_view line) {
  auto semi = line.find(';');
  const std::string_view pair = line.substr(0, semi);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  SetCookie sc{.name = std::string(tessivo::TrimASCII(pair.substr(0, eq), " \t")),
               .value = std::string(tessivo::TrimASCII(pair.substr(eq + 1), " \t"))};
  if (sc.name.empty() || HasControl(sc.name) || HasControl(sc.value)) return std::nullopt;
  while (semi != std::string_view::npos) {
    line.remove_prefix(semi + 1);
    semi = line.find(';');
    ApplyAttribute(sc, line.substr(0, semi));
  }
  return sc;
}

// ---- The request's side

struct Target {
  std::string host;  // lower case; an IPv6 address without brackets
  bool ip = false;
  bool secure = false;  // https
  std::string path;     // "/" for an empty one
};

std::optional<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return std::nullopt;
  const auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::nullopt;
  }
  const auto type = u->host_type();
  Target t{.host = ToLowerASCII(u->host_address()),
           .ip = type != boost::urls::host_type::name,
           .secure = scheme == boost::urls::scheme::https,
           .path = std::string(u->encoded_path())};
  if (t.host.empty()) return std::nullopt;
  if (!t.path.starts_with('/')) t.path = "/";
  return t;
}

bool IsIPv4(std::string_view s) { return boost::urls::parse_ipv4_address(s).has_value(); }

// The host is the domain, or a name under it; an IP address matches only itself.
bool DomainMatch(const Target& t, std::string_view domain) {
  if (t.host == domain) return true;
  return !t.ip && !IsIPv4(domain) && t.host.size() > domain.size() && t.host.ends_with(domain) &&
         t.host[t.host.size() - domain.size() - 1] == '.';
}

// The cookie's path is the request's path, or a whole-segment prefix of it.
bool PathMatch(std::string_view request_path, std::string_view cookie_path) {
  if (!request_path.starts_with(cookie_path)) return false;
  return request_path.size() == cookie_path.size() || cookie_path.ends_with('/') ||
         request_path[cookie_path.size()] == '/';
}

// The request path up to, not including, its last "/"; "/" when that leaves nothing.
std::string DefaultPath(std::string_view request_path) {
  const auto slash = request_path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(request_path.substr(0, slash));
}

// ---- The jar

struct Cookie {
  std::string name, value, domain, path;
  bool host_only = true;
  bool secure = false;
  std::optional<Seconds> expires;  // none: kept as long as the jar
  std::uint64_t created = 0;       // the order of creation, kept when a cookie is replaced

  bool Expired(Seconds now) const { return expires && *expires <= now; }
};

// The cookie a response to `t` sets with `line`, or none when it must be ignored.
std::optional<Cookie> MakeCookie(std::string_view line, const Target& t, Seconds now) {
  auto sc = ParseSetCookie(line);
  if (!sc) return std::nullopt;
  Cookie c{.name = std::move(sc->name), .value = std::move(sc->value), .secure = sc->secure};
  if (sc->max_age) {
    c.expires = *sc->max_age <= 0 ? Seconds::min() : now + std::chrono::seconds(*sc->max_age);
  } else {
    c.expires = sc->expires;
  }
  // A public suffix may name only the host itself, and then the cookie is host-only.
  if (!sc->domain.empty() && sc->domain.find('.') == std::string::npos) {
    if (sc->domain != t.host) return std::nullopt;
    sc->domain.clear();
  }
  if (!sc->domain.empty()) {
    if (!DomainMatch(t, sc->domain)) return std::nullopt;
    c.domain = std::move(sc->domain);
    c.host_only = false;
  } else {
    c.domain = t.host;
  }
  c.path = sc->path.starts_with('/') ? std::move(sc->path) : DefaultPath(t.path);
  return c;
}

bool Applies(const Cookie& c, const Target& t) {
  const bool host = c.host_only ? t.host == c.domain : DomainMatch(t, c.domain);
  return host && PathMatch(t.path, c.path) && (!c.secure || t.secure);
}

class MemoryJar final : public CookieJar {
 public:
  void SetCookies(std::string_view url, const std::vector<std::string>& set_cookie) override {
    const auto target = ParseTarget(url);
    if (!target) return;
    const Seconds now = Now();
    std::lock_guard lock(mu_);
    for (const auto& line : set_cookie) {
      if (auto c = MakeCookie(line, *target, now)) Store(std::move(*c), now);
    }
  }

  std::string Cookies(std::string_view url) override {
    const auto target = ParseTarget(url);
    if (!target) return {};
    const Seconds now = Now();
    std::lock_guard lock(mu_);
    std::erase_if(cookies_, [&](const Cookie& c) { return c.Expired(now); });
    std::vector<const Cookie*> chosen;
    for (const auto& c : cookies_) {
      if (Applies(c, *target)) chosen.push_back(&c);
    }
    std::sort(chosen.begin(), chosen.end(), [](const Cookie* a, const Cookie* b) {
      if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
      return a->created < b->created;
    });
    std::string header;
    for (const Cookie* c : chosen) {
      header.append(header.empty() ? "" : "; ").append(c->name).append("=").append(c->value);
    }
    return header;
  }

 private:
  // Replaces the cookie of the same name, domain and path; an expired one only removes it.
  void Store(Cookie c, Seconds now) {
    const auto old = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
      return o.name == c.name && o.domain == c.domain && o.path == c.path;
    });
    if (old != cookies_.end()) {
      c.created = old->created;
      cookies_.erase(old);
    } else {
      c.created = next_created_++;
    }
    if (!c.Expired(now)) cookies_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_created_ = 0;
};

}  // namespace

std::shared_ptr<CookieJar> NewCookieJar() { return std::make_shared<MemoryJar>(); }

}  // namespace acceleration
