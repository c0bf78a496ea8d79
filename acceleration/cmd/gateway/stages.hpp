// The stages a request passes before it is forwarded: authentication, then admission. Each either
// lets the request continue or answers it locally; none ever touches the router.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "acceleration/internal/auth/auth.hpp"
#include "limiter.hpp"
#include "shared_limiter.hpp"
#include "tessivo/context.hpp"

namespace gateway {

// The context a request carries through the pipeline: the verified caller, once there is one.
struct RequestContext {
  tessivo::Context base;
  std::optional<tessivo::auth::Principal> principal;
};

RequestContext withPrincipal(RequestContext ctx, tessivo::auth::Principal principal);
// The stored Principal, or the empty one.
tessivo::auth::Principal principalFrom(const RequestContext& ctx);

// A stage's answer to a request that goes no further: an error answer (see writeError).
struct LocalAnswer {
  boost::beast::http::status status;
  std::string_view message;
  bool retry_after = false;
};

// What a stage decides: nothing to let the request continue, or the answer that ends it.
using Verdict = std::optional<LocalAnswer>;

// Authentication. A verified caller continues with its Principal in the context; anyone else
// gets 401. Shared by every event loop; each call runs on the loop of the request it serves and
// waits, without blocking the loop, for the key lookup, at most kLookupTimeout.
class AuthenticateStage {
 public:
  explicit AuthenticateStage(std::shared_ptr<const tessivo::auth::Authenticator> auth)
      : auth_(std::move(auth)) {}

  boost::asio::awaitable<Verdict> Run(RequestContext& ctx, const tessivo::auth::Request& req) const;

 private:
  std::shared_ptr<const tessivo::auth::Authenticator> auth_;
};

// Admission. A verified caller continues while its app has a token left; otherwise 429 with
// Retry-After. Shared by every event loop (the limiter locks); never blocks. With a shared
// limiter the token is taken from the app's bucket in Redis (RunShared, waiting at most the
// limiter's budget on the request's loop), and the local buckets stand in when Redis does not
// answer.
class AdmitStage {
 public:
  explicit AdmitStage(std::shared_ptr<limiter> lim, std::shared_ptr<SharedLimiter> shared = nullptr)
      : limiter_(std::move(lim)), shared_(std::move(shared)) {}

  Verdict Run(const RequestContext& ctx) const;
  // On the request's event loop, with that loop's Redis link.
  boost::asio::awaitable<Verdict> RunShared(const RequestContext& ctx,
                                            SharedLimiter::Loop& loop) const;

 private:
  std::shared_ptr<limiter> limiter_;
  std::shared_ptr<SharedLimiter> shared_;
};

}  // namespace gateway
