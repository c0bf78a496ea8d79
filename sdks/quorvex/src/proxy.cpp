/*
 * Hands the proxy decision to the acceleration library and converts its answer into this library's
 * own Proxy, with any user and password already turned into a header value.
 */
#include "proxy.hpp"

#include "acceleration/proxy.hpp"
#include "tessivo/encoding.hpp"
#include "tessivo/text.hpp"

namespace quorvex::detail {

bool Exempt(std::string_view no_proxy, std::string_view host, std::string_view port) {
  return acceleration::ProxyExempt(no_proxy, host, port);
}

tessivo::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                               std::string_view port) {
  auto address = acceleration::ProxyFor(secure, host, port);
  if (!address) return tessivo::Fail(address.error());
  if (!*address) return std::nullopt;
  Proxy proxy;
  proxy.host = (*address)->host;
  proxy.port = (*address)->port;
  // User "u" with password "p" gives "Basic dTpw".
  if ((*address)->has_userinfo) {
    proxy.authorization =
        "Basic " + tessivo::Base64Encode((*address)->user + ":" + (*address)->password);
  }
  return proxy;
}

}  // namespace quorvex::detail
