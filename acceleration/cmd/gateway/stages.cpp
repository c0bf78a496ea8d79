/*
 * Maps each stage's outcome to a Verdict: empty lets the request go on, a LocalAnswer ends it.
 * Admission charges the AppID that authentication stored in the context, so authentication must
 * run first; without a principal, the empty one's AppID is charged.
 */
#include "stages.hpp"

#include <chrono>

#include "config.hpp"

namespace gateway {

using tessivo::auth::Principal;
namespace http = boost::beast::http;

RequestContext withPrincipal(RequestContext ctx, Principal principal) {
  ctx.principal = std::move(principal);
  return ctx;
}

Principal principalFrom(const RequestContext& ctx) { return ctx.principal.value_or(Principal{}); }

boost::asio::awaitable<Verdict> AuthenticateStage::Run(RequestContext& ctx,
                                                       const tessivo::auth::Request& req) const {
  // An absolute time counted from here; it stays in ctx.base after this stage returns.
  ctx.base.deadline = std::chrono::steady_clock::now() + kLookupTimeout;
  auto principal = co_await auth_->Authenticate(ctx.base, req);
  if (!principal) co_return LocalAnswer{http::status::unauthorized, "unauthenticated"};
  ctx = withPrincipal(std::move(ctx), std::move(*principal));
  co_return std::nullopt;
}

namespace {

constexpr LocalAnswer kTooMany{http::status::too_many_requests, "too many requests", true};

}  // namespace

Verdict AdmitStage::Run(const RequestContext& ctx) const {
  // The temporary Principal lives until the end of the full expression, so its AppID stays valid
  // throughout the call.
  if (!limiter_->allow(principalFrom(ctx).AppID)) return kTooMany;
  return std::nullopt;
}

boost::asio::awaitable<Verdict> AdmitStage::RunShared(const RequestContext& ctx,
                                                      SharedLimiter::Loop& loop) const {
  // Static, so `app` can refer to it across the co_await below; the caller's ctx must likewise
  // outlive the suspension.
  static const std::string kNoApp;
  const std::string& app = ctx.principal ? ctx.principal->AppID : kNoApp;
  if (!co_await shared_->Allow(loop, app)) co_return kTooMany;
  co_return std::nullopt;
}

}  // namespace gateway
