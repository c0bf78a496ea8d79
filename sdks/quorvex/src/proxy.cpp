#include "proxy.hpp"

#include <boost/url.hpp>

#include "acceleration/proxy.hpp"
#include "tessivo/encoding.hpp"
#include "tessivo/text.hpp"

namespace quorvex::detail {

bool Exempt(std::string_view no_proxy, std::string_view host, std::string_view port) {
  return acceleration::ProxyExempt(no_proxy, host, port);
}

tessivo::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                               std::string_view port) {
  std::string setting = acceleration::ProxyFromEnvironment(secure, host, port);
  if (setting.empty()) return std::nullopt;

  if (setting.find("://") == std::string::npos) setting.insert(0, "http://");
  const auto url = boost::urls::parse_uri(setting);
  if (!url || url->host().empty()) {
    return tessivo::Fail("invalid proxy address " + tessivo::Quote(tessivo::RedactURL(setting)));
  }
  if (url->scheme() != "http") {
    return tessivo::Fail("proxy: unsupported proxy scheme " + tessivo::Quote(url->scheme()));
  }
  Proxy proxy;
  proxy.host = url->encoded_host_address().decode();
  proxy.port = url->has_port() ? std::string(url->port()) : "80";
  if (url->has_userinfo()) {
    proxy.authorization = "Basic " + tessivo::Base64Encode(url->user() + ":" + url->password());
  }
  return proxy;
}

}  // namespace quorvex::detail
