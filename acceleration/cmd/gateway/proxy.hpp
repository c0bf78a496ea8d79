// The request pipeline: health check pass-through, authentication, admission, and the reverse
// proxy to the router with its rewrite step.
#pragma once

#include <boost/url/url.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "acceleration/internal/auth/auth.hpp"
#include "tessivo/log.hpp"
#include "limiter.hpp"
#include "server.hpp"

namespace gateway {

// The context a request carries through the pipeline: the verified caller, once there is one.
struct RequestContext {
  tessivo::Context base;
  std::optional<tessivo::auth::Principal> principal;
};

RequestContext withPrincipal(RequestContext ctx, tessivo::auth::Principal principal);
// The stored Principal, or the empty one.
tessivo::auth::Principal principalFrom(const RequestContext& ctx);

// How the proxy treats its connections to the router; the defaults are an ordinary HTTP
// client's.
struct ProxyOptions {
  // Resolving the router's name and connecting to it, together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // A kept-alive router connection unused this long is closed.
  std::chrono::steady_clock::duration idle_conn_timeout = std::chrono::seconds(90);
  // Idle router connections kept per event loop.
  size_t max_idle_per_loop = 512;
};

// Builds the handler that authenticates, admits and forwards every request to `upstream`.
Handler newProxy(boost::urls::url upstream, std::shared_ptr<const tessivo::auth::Authenticator> auth,
                 std::shared_ptr<limiter> limiter, std::shared_ptr<tessivo::log::Logger> logger,
                 ProxyOptions options = {});

// Writes an error answer: status, Content-Type "application/json", body {"error":"message"}.
asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message,
                                 bool retry_after = false);

// The upstream URL written back as text with any password masked.
std::string Redacted(const boost::urls::url_view& u);

// Joins two URL paths with exactly one "/" between them.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace gateway
