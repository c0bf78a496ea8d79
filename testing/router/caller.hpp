// Who is calling the stand-in router. Every route that needs a caller (the configuration API and
// the speech-to-text socket) asks Identify, so all of them accept the same credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace tessivo::test {

// API key -> secret, as given by --key/--secret.
using Keys = std::map<std::string, std::string, std::less<>>;

struct Caller {
  // How the caller proved who it is: "customer" (X-Customer-Id, a local router's form), "key"
  // (API key and signed token) or "gateway" (identity headers set by the gateway). Safe to log.
  std::string_view kind;
  // What the caller's configurations are filed under; callers of different scopes never see each
  // other's. Holds no secret, but may hold the API key, so it is not logged.
  std::string scope;
};

// The caller of a request, or nullopt when its credentials are missing or not accepted. The forms
// are tried in this order: the gateway's identity headers, the API key set, X-Customer-Id. A key
// set that is presented but does not verify is refused, without falling back to X-Customer-Id.
std::optional<Caller> Identify(const boost::beast::http::fields& headers, const Keys& keys);

// Whether `token` is a compact JWT with the header "alg" exactly "HS256", an HMAC-SHA-256
// signature made with `secret`, and a numeric "exp" claim later than `now` (Unix seconds).
bool VerifyHS256(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace tessivo::test
