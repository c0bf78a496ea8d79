// The request pipeline: health check pass-through, authentication, admission, and the reverse
// proxy to the router with its rewrite step.
#pragma once

#include <boost/url/url.hpp>

#include <memory>
#include <optional>
#include <string>

#include "acceleration/internal/auth/auth.hpp"
#include "acceleration/internal/log/log.hpp"
#include "limiter.hpp"
#include "server.hpp"

namespace gateway {

// The context a request carries through the pipeline: the verified caller, once there is one.
struct RequestContext {
  accel::Context base;
  std::optional<accel::auth::Principal> principal;
};

RequestContext withPrincipal(RequestContext ctx, accel::auth::Principal principal);
// The stored Principal, or the empty one.
accel::auth::Principal principalFrom(const RequestContext& ctx);

// Builds the handler that authenticates, admits and forwards every request to `upstream`.
Handler newProxy(boost::urls::url upstream, std::shared_ptr<const accel::auth::Authenticator> auth,
                 std::shared_ptr<limiter> limiter, std::shared_ptr<accel::log::Logger> logger);

// Writes an error answer: status, Content-Type "application/json", body {"error":"message"}.
asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message,
                                 bool retry_after = false);

// The upstream URL written back as text with any password masked.
std::string Redacted(const boost::urls::url_view& u);

// Joins two URL paths with exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace gateway
