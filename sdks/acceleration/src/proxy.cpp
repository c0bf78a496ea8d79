/*
 * Decides from the process environment whether a request to a host and port goes through an HTTP
 * proxy, and through which one. ProxyFor takes the setting from ProxyFromEnvironment, which asks
 * ProxyExempt about the no_proxy list, and then splits the chosen URL into host, port and
 * credentials. An empty setting means a direct connection and becomes an empty optional, while a
 * setting that cannot be used becomes an error. The variables are read again on each call; what is
 * kept between calls is the set of entries already warned about.
 */
#include "acceleration/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/url/parse.hpp>

#include "tessivo/log.hpp"
#include "tessivo/text.hpp"

namespace acceleration {
namespace {

// A variable that is set but empty counts as unset, so the search moves on to the next name.
std::string Env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped), or none.
std::optional<std::array<unsigned char, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<unsigned char, 16> ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kV4Mapped, 12) == 0;
}

bool IsLoopback(const std::array<unsigned char, 16>& ip) {
  if (IsV4(ip)) return ip[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool InBlock(const std::array<unsigned char, 16>& ip, const std::array<unsigned char, 16>& net,
             int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 20 bits, bytes 0 and 1 are compared whole and byte 2 has 4 bits left: 0xff << 4, cut to
    // a byte, is 0xf0.
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// "host:port" split, the port empty when there is none; brackets stay on IPv6 literals.
std::pair<std::string, std::string> SplitHostPort(std::string_view entry) {
  const auto colon = entry.rfind(':');
  const auto bracket = entry.rfind(']');
  // Without brackets, more than one colon means a bare IPv6 address such as "::1", which has no
  // port; with brackets, the colon must come after them, as in "[::1]:80".
  const bool has_port =
      colon != std::string_view::npos &&
      (bracket == std::string_view::npos ? entry.find(':') == colon : colon > bracket);
  if (!has_port) return {std::string(entry), {}};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

// The prefix length of a CIDR block: all digits, at most `max`; none otherwise.
std::optional<int> PrefixLength(std::string_view text, int max) {
  int bits = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bits);
  // from_chars stops at the first non-digit and accepts a minus sign, so "8x" is caught by the end
  // check and "-1" by the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || bits < 0 ||
      bits > max) {
    return std::nullopt;
  }
  return bits;
}

// One warning per process for each no_proxy entry that cannot be read.
void WarnUnreadable(const std::string& entry) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    // The lock covers the set alone and is released before the logger is called.
    std::lock_guard lock(mu);
    if (!told.insert(entry).second) return;
  }
  tessivo::log::Default()->Warn("ignoring a no_proxy entry that cannot be read",
                                {{"entry", entry}});
}

}  // namespace

bool ProxyExempt(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string lhost = tessivo::ToLowerASCII(host);
  const auto ip = ParseIP(lhost);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    const std::string entry =
        tessivo::ToLowerASCII(tessivo::TrimSpace(no_proxy.substr(start, end - start)));
    // Moves on before the continue statements below; after the last entry it is size + 1, which
    // ends the loop.
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const auto net = ParseIP(entry.substr(0, slash));
      const auto bits =
          net ? PrefixLength(std::string_view(entry).substr(slash + 1), IsV4(*net) ? 32 : 128)
              : std::nullopt;
      if (!bits) {
        WarnUnreadable(entry);
        continue;
      }
      // An IPv4 prefix counts from byte 12, after the 96 mapped bits, so /8 becomes 104. The
      // family check keeps an IPv6 block such as ::/0 from matching IPv4 hosts.
      if (ip && IsV4(*net) == IsV4(*ip) && InBlock(*ip, *net, IsV4(*net) ? *bits + 96 : *bits)) {
        return true;
      }
      continue;
    }
    auto [name, entry_port] = SplitHostPort(entry);
    if (!entry_port.empty() && entry_port != port) continue;
    if (const auto entry_ip = ParseIP(name)) {
      if (ip && *ip == *entry_ip) return true;
      continue;
    }
    // "example.com" and "*example.com" become ".example.com" and match the domain itself and its
    // subdomains; "*.example.com" and ".example.com" match subdomains only. The dot keeps
    // "badexample.com" out.
    if (name.starts_with("*")) name.erase(0, 1);
    const bool exact_too = !name.starts_with(".");
    if (exact_too) name.insert(0, ".");
    if (lhost.ends_with(name) || (exact_too && lhost == std::string_view(name).substr(1))) {
      return true;
    }
  }
  return false;
}

std::string ProxyFromEnvironment(bool secure, std::string_view host, std::string_view port) {
  std::string setting =
      secure ? Env({"https_proxy", "HTTPS_PROXY"}) : Env({"http_proxy", "HTTP_PROXY"});
  if (setting.empty()) return {};
  const std::string lhost = tessivo::ToLowerASCII(host);
  if (lhost == "localhost") return {};
  if (const auto ip = ParseIP(lhost); ip && IsLoopback(*ip)) return {};
  if (ProxyExempt(Env({"no_proxy", "NO_PROXY"}), host, port)) return {};
  return setting;
}

tessivo::Result<std::optional<ProxyAddress>> ProxyFor(bool secure, std::string_view host,
                                                      std::string_view port) {
  std::string setting = ProxyFromEnvironment(secure, host, port);
  if (setting.empty()) return std::nullopt;
  // A bare "host:3128" is read as an http URL; parsed as it stands, "host" would be taken for the
  // scheme.
  if (setting.find("://") == std::string::npos) setting.insert(0, "http://");
  const auto url = boost::urls::parse_uri(setting);
  if (!url || url->host().empty()) {
    return tessivo::Fail("proxy: invalid proxy address " +
                         tessivo::Quote(tessivo::RedactURL(setting)));
  }
  if (!tessivo::EqualFoldASCII(url->scheme(), "http")) {
    return tessivo::Fail("proxy: unsupported proxy scheme " + tessivo::Quote(url->scheme()));
  }
  ProxyAddress proxy;
  // For an IPv6 literal this is the address without its brackets.
  proxy.host = url->encoded_host_address().decode();
  proxy.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "80";
  if (url->has_userinfo()) {
    proxy.has_userinfo = true;
    proxy.user = url->user();
    proxy.password = url->password();
  }
  return proxy;
}

}  // namespace acceleration
