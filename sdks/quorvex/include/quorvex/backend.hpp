/// @file
/// Where the router is and how this client proves who it is: resolution from the environment,
/// access tokens, the credential headers of every request and socket opening.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acceleration/client.hpp"
#include "acceleration/http.hpp"
#include "quorvex/export.hpp"
#include "tessivo/error.hpp"

namespace quorvex {

/// The hosted router's base URL, used when neither the caller nor the environment names one.
inline constexpr char HostedURL[] = "https://router.tessivo.net";

/// How long a signed access token is valid, in seconds.
inline constexpr long tokenValidity = 3600;

/// Resolution found no API key, or no secret or token beside it, for a backend that
/// authenticates. Returned unwrapped.
QUORVEX_EXPORT extern constinit const tessivo::Error ErrNoCredential;

/// Header names (in canonical form) to their values.
using Header = std::map<std::string, std::vector<std::string>>;

/// A plain value: not thread-safe while its fields are being set; its calls only read it, so once
/// set it may be used from several threads at once (copies share HTTPClient, which must allow that;
/// the library's HttpClient does). None of its calls blocks on the network: Resolve reads the
/// environment, Credentials signs a token, Client makes the REST client without sending anything.
struct QUORVEX_EXPORT Backend {
  std::string URL;  ///< the router's base URL; empty: QUORVEX_ACCELERATION_URL, else HostedURL
  std::string CustomerID;  ///< a local router's customer; empty: QUORVEX_ACCELERATION_CUSTOMER_ID
  bool Authenticate =
      false;              ///< sign requests with a key and a token; also when no customer is found
  std::string APIKey;     ///< empty: QUORVEX_API_KEY
  std::string APISecret;  ///< the HMAC key of the tokens this library signs; never sent
  std::string UserID;     ///< empty: server tokens
  std::string Token;      ///< a ready-made access token, sent as it is
  std::string ActingFor;  ///< the user a server acts for, sent as "X-Quorvex-User-Id"
  /// Sends the REST requests and lends its settings to socket dialling (for the library's
  /// HttpClient: its time-out, cookie jar, trusted authorities and client certificate); shared by
  /// every copy. Left empty, NewClient gives its client a default HttpClient, whose kept-alive
  /// connections every call of that client and its copies reuse.
  std::shared_ptr<acceleration::HttpRequestDoer> HTTPClient;

  /// This backend completed from the environment and the default; ErrNoCredential when it
  /// authenticates without a key, or without a secret or token.
  tessivo::Result<Backend> Resolve() const;

  /// The headers one request or one socket opening carries. Call on a resolved backend.
  tessivo::Result<Header> Credentials() const;

  /// The router configuration API client, with fresh credentials on every request.
  tessivo::Result<std::shared_ptr<acceleration::ClientWithResponses>> Client() const;

  /// The WebSocket URL of `path` (which begins with "/") on this backend's router.
  std::string SocketURL(const std::string& path) const;
};

/// The header name in canonical form: the first letter and each letter after "-" in upper
/// case, the others in lower case ("api_key" is "Api_key").
using acceleration::CanonicalHeaderKey;

}  // namespace quorvex
