/// @file
/// Cookie storage shared by the requests of one HTTP client (and the sockets that borrow its
/// settings): what servers set with Set-Cookie, sent back with later requests as Cookie.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acceleration/export.hpp"

namespace acceleration {

/// Safe for any number of threads at once.
class ACCELERATION_EXPORT CookieJar {
 public:
  virtual ~CookieJar() = default;
  /// Takes the Set-Cookie header values of a response to `url` (absolute, http or https).
  virtual void SetCookies(std::string_view url, const std::vector<std::string>& set_cookie) = 0;
  /// The Cookie header value for a request to `url`: "name=value" pairs joined by "; ", or empty
  /// text when no cookie applies.
  virtual std::string Cookies(std::string_view url) = 0;
};

/// A jar in memory, following RFC 6265: host-only and domain cookies (never for a public suffix or
/// an IP address that is not the host's own), paths, Secure, Expires and Max-Age.
ACCELERATION_EXPORT std::shared_ptr<CookieJar> NewCookieJar();

}  // namespace acceleration
