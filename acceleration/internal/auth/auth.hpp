// The gateway's authentication vocabulary: who a caller is, how a key is looked up, and the
// authenticators that turn a request into a Principal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tessivo/block_cache.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace tessivo::auth {

// Name of an authentication mode: "noauth" or "api_key".
using Mode = std::string;

// The authenticated caller.
struct Principal {
  std::string OrganizationID;
  std::string AppID;
  bool operator==(const Principal&) const = default;
};

// What a key lookup yields: the key's owner and its opened secret.
struct App {
  std::string OrganizationID;
  std::string AppID;
  std::string Secret;
};

// The fields of the requests the gateway serves, in blocks its threads keep for them.
using Fields = boost::beast::http::basic_fields<PoolAllocator<char>>;

// The request as authentication sees it: request line and headers.
using Request = boost::beast::http::request_header<Fields>;

// Finds the live owner of an API key. Runs on the caller's event loop.
using Lookup = std::function<boost::asio::awaitable<Result<App>>(Context, std::string key)>;

// Every refusal of every authenticator is this very value.
extern constinit const Error ErrUnauthenticated;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Safe to call from many requests at once. On refusal: empty Principal, ErrUnauthenticated.
  virtual boost::asio::awaitable<Result<Principal>> Authenticate(Context ctx,
                                                                 const Request& req) const = 0;
};

// "noauth" gives the header-trusting authenticator; "api_key" the keyed one over `lookup`.
Result<std::shared_ptr<const Authenticator>> New(const Mode& mode, Lookup lookup);

// The API key and the access token a request presents, either possibly empty.
struct Credentials {
  std::string key;
  std::string token;
};
Credentials credentials(const Request& req);

// The raw query of a request target ("" when it has none).
std::string_view RawQuery(std::string_view target);

// Mode "noauth": takes the caller's identity from what the request states.
class proxied final : public Authenticator {
 public:
  boost::asio::awaitable<Result<Principal>> Authenticate(Context ctx,
                                                         const Request& req) const override;
};

// Mode "api_key": a key looked up in the key store and a token signed with its secret.
class keyed final : public Authenticator {
 public:
  explicit keyed(Lookup lookup) : lookup_(std::move(lookup)) {}
  boost::asio::awaitable<Result<Principal>> Authenticate(Context ctx,
                                                         const Request& req) const override;

 private:
  Lookup lookup_;
};

}  // namespace tessivo::auth
