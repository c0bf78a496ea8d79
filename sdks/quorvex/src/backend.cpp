/*
 * Turns a partly filled Backend into what REST calls and sockets need. Resolve settles each field
 * on a copy, from the caller's value first and the environment next; Client builds on that copy
 * and signs each request through Credentials. Credentials and SocketURL read the fields as they
 * stand, so call them on a resolved Backend.
 */
#include "quorvex/backend.hpp"

#include <cstdlib>

#include "acceleration/client.hpp"

#include "token.hpp"

namespace quorvex {

namespace {
constinit tessivo::Error::Sentinel kNoCredential(
    "quorvex: set QUORVEX_API_KEY and QUORVEX_API_SECRET, or QUORVEX_ACCELERATION_CUSTOMER_ID for "
    "a local router");
}  // namespace
constinit const tessivo::Error ErrNoCredential(kNoCredential);

namespace {

// An environment variable; set to the empty text counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A null pointer must not reach the std::string constructor.
  return v ? v : "";
}

void FillFromEnv(std::string& field, const char* name) {
  if (field.empty()) field = Env(name);
}

}  // namespace

tessivo::Result<Backend> Backend::Resolve() const {
  Backend b = *this;
  FillFromEnv(b.URL, "QUORVEX_ACCELERATION_URL");
  if (b.URL.empty()) b.URL = HostedURL;
  if (b.URL.ends_with('/')) b.URL.pop_back();
  FillFromEnv(b.CustomerID, "QUORVEX_ACCELERATION_CUSTOMER_ID");
  // Must follow the environment lookup: having no customer ID from either source forces key
  // authentication, even if the caller left it off.
  if (b.CustomerID.empty()) b.Authenticate = true;
  if (b.Authenticate) {
    FillFromEnv(b.APIKey, "QUORVEX_API_KEY");
    FillFromEnv(b.APISecret, "QUORVEX_API_SECRET");
    // A ready Token replaces the secret, but the key is required either way.
    if (b.APIKey.empty() || (b.APISecret.empty() && b.Token.empty())) {
      return tessivo::Fail(ErrNoCredential);
    }
  }
  return b;
}

tessivo::Result<Header> Backend::Credentials() const {
  Header h;
  if (!ActingFor.empty()) h[CanonicalHeaderKey("X-Quorvex-User-Id")] = {ActingFor};
  // Authentication wins: a customer ID that is also set is not sent.
  if (Authenticate) {
    h[CanonicalHeaderKey("api_key")] = {APIKey};
    h[CanonicalHeaderKey("quorvex-auth-type")] = {"jwt"};
    h[CanonicalHeaderKey("authorization")] = {detail::token(*this)};
  } else if (!CustomerID.empty()) {
    h[CanonicalHeaderKey("X-Customer-Id")] = {CustomerID};
  }
  return h;
}

tessivo::Result<std::shared_ptr<acceleration::ClientWithResponses>> Backend::Client() const {
  auto resolved = Resolve();
  if (!resolved) return tessivo::Fail(resolved.error());
  // Each request gets credentials computed afresh, a new token among them, replacing whatever
  // the request held under those names.
  acceleration::RequestEditorFn credentials =
      [b = *resolved](const tessivo::Context&, acceleration::Request& req) -> tessivo::Status {
    auto headers = b.Credentials();
    if (!headers) return tessivo::Fail(headers.error());
    for (const auto& [name, values] : *headers) {
      // Add appends, so old values must go first.
      req.Header.Del(name);
      for (const auto& v : values) req.Header.Add(name, v);
    }
    return {};
  };
  std::vector<acceleration::ClientOption> options = {
      acceleration::WithRequestEditorFn(std::move(credentials))};
  if (resolved->HTTPClient) options.push_back(acceleration::WithHTTPClient(resolved->HTTPClient));
  return acceleration::NewClientWithResponses(resolved->URL, std::move(options));
}

std::string Backend::SocketURL(const std::string& path) const {
  if (URL.starts_with("https://")) return "wss://" + URL.substr(8) + path;
  if (URL.starts_with("http://")) return "ws://" + URL.substr(7) + path;
  return URL + path;
}

}  // namespace quorvex
