/// @file
/// Which HTTP proxy the environment names for a connection. The REST client and the router socket
/// both ask here, so they agree:
/// - https and wss use https_proxy, then HTTPS_PROXY; http and ws use http_proxy, then HTTP_PROXY
///   (the lower-case name first; an empty value counts as unset; ALL_PROXY is not read);
/// - no_proxy, then NO_PROXY, lists exceptions: host names (also matching their subdomains),
///   ".domain" suffixes, IP addresses, CIDR blocks, each with an optional ":port", or "*";
/// - "localhost" and loopback addresses are always reached directly.
#pragma once

#include <string>
#include <string_view>

#include "acceleration/export.hpp"

namespace acceleration {

/// The proxy setting for a connection to `host` and `port` (the port as text, "443" say), or
/// empty text when the connection goes direct. The setting is returned as the environment
/// holds it; a value without a scheme means "http://".
ACCELERATION_EXPORT std::string ProxyFromEnvironment(bool secure, std::string_view host, std::string_view port);

/// Whether no_proxy text exempts the destination.
ACCELERATION_EXPORT bool ProxyExempt(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace acceleration
