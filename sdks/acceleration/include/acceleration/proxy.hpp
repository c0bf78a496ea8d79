/// @file
/// Which HTTP proxy the environment names for a connection. The REST client and the router socket
/// both ask here, so they agree:
/// - https and wss use https_proxy, then HTTPS_PROXY; http and ws use http_proxy, then HTTP_PROXY
///   (the lower-case name first; an empty value counts as unset; ALL_PROXY is not read);
/// - no_proxy, then NO_PROXY, lists exceptions: host names (also matching their subdomains),
///   ".domain" suffixes, IP addresses, CIDR blocks, each with an optional ":port", or "*";
/// - "localhost" and loopback addresses are always reached directly;
/// - a proxy is an HTTP proxy: "http://[user:password@]host[:port]" or the same without the
///   scheme; the port is 80 when none is given. Any other scheme ("https://", "socks5://") fails
///   the connection with "proxy: unsupported proxy scheme ...";
/// - a no_proxy entry that cannot be read (a CIDR block without a prefix length, or with one
///   out of range) exempts nothing and is named in one warning of the default logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acceleration/export.hpp"
#include "tessivo/error.hpp"

namespace acceleration {

/// An HTTP proxy to connect through.
struct ACCELERATION_EXPORT ProxyAddress {
  std::string host;           ///< a name or an address, IPv6 without brackets
  std::string port;           ///< "80" when the setting gives none
  std::string user;           ///< percent-decoded; empty without user information
  std::string password;       ///< percent-decoded
  bool has_userinfo = false;  ///< whether the setting held user information
};

/// The proxy for a connection to `host` and `port`: none when the connection goes direct; an
/// error when the setting is not an HTTP proxy address.
ACCELERATION_EXPORT tessivo::Result<std::optional<ProxyAddress>> ProxyFor(bool secure,
                                                                          std::string_view host,
                                                                          std::string_view port);

/// The proxy setting for a connection to `host` and `port` (the port as text, "443" say), or
/// empty text when the connection goes direct. The setting is returned as the environment
/// holds it; a value without a scheme means "http://".
ACCELERATION_EXPORT std::string ProxyFromEnvironment(bool secure, std::string_view host,
                                                     std::string_view port);

/// Whether no_proxy text exempts the destination.
ACCELERATION_EXPORT bool ProxyExempt(std::string_view no_proxy, std::string_view host,
                                     std::string_view port);

}  // namespace acceleration
