// The HTTP proxy the environment names for a socket, by the rule the REST client follows too
// (acceleration/proxy.hpp): https_proxy or HTTPS_PROXY for wss, http_proxy or HTTP_PROXY for ws,
// no_proxy or NO_PROXY for exceptions, never for "localhost" or a loopback address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace quorvex::detail {

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // a Proxy-Authorization value, or empty
};

// `secure` picks https_proxy over http_proxy; `host` and `port` are the destination's. None when
// the connection goes direct; an error when the proxy setting cannot be used.
tessivo::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host,
                                               std::string_view port);

// Whether no_proxy text exempts the destination (acceleration::ProxyExempt).
bool Exempt(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace quorvex::detail
