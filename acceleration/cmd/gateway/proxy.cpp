#include "proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "head.hpp"
#include "target.hpp"
#include "tessivo/awaitable.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"

namespace gateway {

namespace {

using tessivo::kUseTuple;

// The access log's status for a client that went away before its answer (nothing was sent to
// it), as nginx writes it.
constexpr unsigned kClientClosedRequest = 499;

}  // namespace

// What one event loop keeps for its requests: made with the loop's handler (see newProxy), used
// only on that loop's thread, destroyed with the handler after the loop has stopped for good.
struct ProxyLoop {
  explicit ProxyLoop(asio::io_context& io) : upstreams(io.get_executor()) {}
  UpstreamPool upstreams;                // its idle router connections
  LoopShard* shard = nullptr;            // its counters (null: nothing is counted)
  SharedLimiter::Loop* redis = nullptr;  // its Redis link (null: the buckets are local)
};

// The request pipeline. Built once at start-up and shared, unchanged, by every event loop; each
// call runs on the loop of the client connection it serves, with that loop's ProxyLoop. Nothing
// here blocks.
class Proxy {
 public:
  Proxy(boost::urls::url upstream, std::shared_ptr<const tessivo::auth::Authenticator> auth,
        std::shared_ptr<limiter> lim, std::shared_ptr<tessivo::log::Logger> logger,
        ProxyOptions options, std::shared_ptr<Metrics> metrics)
      : upstream_(std::move(upstream)),
        authenticate_(std::move(auth)),
        admit_(std::move(lim), options.shared_limiter),
        shared_limiter_(options.shared_limiter),
        transport_(upstream_, options),
        logger_(std::move(logger)),
        metrics_(std::move(metrics)),
        access_log_(options.access_log) {}

  // The state of loop `index`, which runs `io`.
  std::unique_ptr<ProxyLoop> MakeLoop(asio::io_context& io, size_t index);

  asio::awaitable<void> Handle(ProxyLoop& loop, Exchange& ex);

 private:
  asio::awaitable<Outcome> Run(ProxyLoop& loop, Exchange& ex, RequestContext& ctx);
  asio::awaitable<void> Counted(ProxyLoop& loop, Exchange& ex, RequestContext& ctx,
                                LoopShard& shard);
  void AccessRecord(const Exchange& ex, const RequestContext& ctx,
                    std::chrono::steady_clock::duration took) const;
  asio::awaitable<Outcome> Forward(ProxyLoop& loop, Exchange& ex, const RequestContext& ctx,
                                   const Target& target);
  asio::awaitable<void> Unavailable(Exchange& ex, const std::string& error);

  boost::urls::url upstream_;
  AuthenticateStage authenticate_;
  AdmitStage admit_;
  std::shared_ptr<SharedLimiter> shared_limiter_;  // null: the buckets are local
  Transport transport_;
  std::shared_ptr<tessivo::log::Logger> logger_;
  std::shared_ptr<Metrics> metrics_;  // null: nothing is counted
  const bool access_log_;
};

asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message,
                                 bool retry_after) {
  std::string body;
  body.append("{\"error\":\"").append(message).append("\"}");
  co_await ex.reply.Local(status, "application/json", body, retry_after, !ex.parser.is_done());
}

std::unique_ptr<ProxyLoop> Proxy::MakeLoop(asio::io_context& io, size_t index) {
  auto loop = std::make_unique<ProxyLoop>(io);
  if (metrics_) {
    metrics_->AddLoop(index);
    loop->shard = metrics_->Shard(index);
  }
  if (shared_limiter_) loop->redis = &shared_limiter_->BindLoop(io, index);
  return loop;
}

asio::awaitable<void> Proxy::Handle(ProxyLoop& loop, Exchange& ex) {
  const auto begun = std::chrono::steady_clock::now();
  RequestContext ctx;
  if (loop.shard) {
    co_await Counted(loop, ex, ctx, *loop.shard);
  } else {
    co_await Run(loop, ex, ctx);
  }
  if (access_log_) AccessRecord(ex, ctx, std::chrono::steady_clock::now() - begun);
}

// The access log's record of a finished request: its path without the query (which may hold
// credentials), what the client was answered, and whose key it carried when one was verified.
// An upgraded request finishes when its tunnel closes.
void Proxy::AccessRecord(const Exchange& ex, const RequestContext& ctx,
                         std::chrono::steady_clock::duration took) const {
  const auto& req = ex.parser.get();
  const std::string method(req.method_string());
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string client = ex.remote.address().to_string();
  const std::string duration = tessivo::FormatDuration(took);
  if (ctx.principal) {
    logger_->Info("request", {{"method", method},
                              {"path", path},
                              {"status", ex.reply.Status()},
                              {"bytes", ex.reply.BodyBytes()},
                              {"duration", duration},
                              {"app", ctx.principal->AppID},
                              {"client", client}});
  } else {
    logger_->Info("request", {{"method", method},
                              {"path", path},
                              {"status", ex.reply.Status()},
                              {"bytes", ex.reply.BodyBytes()},
                              {"duration", duration},
                              {"client", client}});
  }
}

// Handles the request and counts it on the shard of its loop. An upgrade is counted when the
// tunnel takes the connection over (the request is then no longer in flight), and the tunnel
// as open until it closes.
asio::awaitable<void> Proxy::Counted(ProxyLoop& loop, Exchange& ex, RequestContext& ctx,
                                     LoopShard& shard) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  auto finished = [&](Outcome outcome) {
    const Clock::time_point now = Clock::now();
    shard.RequestEnds();
    shard.Count(outcome);
    shard.ObserveRequest(now - begun);
    if (ex.upstream_answered >= ex.upstream_sent && ex.upstream_sent != Clock::time_point{}) {
      shard.ObserveUpstream(ex.upstream_answered - ex.upstream_sent);
    }
  };
  bool upgraded = false;
  auto detach = std::move(ex.detach);
  ex.detach = [&, detach = std::move(detach)] {
    if (detach) detach();
    upgraded = true;
    finished(Outcome::kUpgraded);
    shard.TunnelOpens();
  };
  shard.RequestBegins();
  const Outcome outcome = co_await Run(loop, ex, ctx);
  if (ctx.principal) shard.CountApp(ctx.principal->AppID);
  if (upgraded) {
    shard.TunnelCloses();
  } else {
    finished(outcome);
  }
}

asio::awaitable<Outcome> Proxy::Run(ProxyLoop& loop, Exchange& ex, RequestContext& ctx) {
  auto& req = ex.parser.get();
  std::optional<Target> target = ParseTarget(req.target());
  if (!target) {
    co_await ex.reply.Refuse(http::status::bad_request,
                             "400 Bad Request: malformed request target");
    co_return Outcome::kBadRequest;
  }
  // The health check goes through as it is: no credentials, no identity.
  if (!target->health) {
    Verdict verdict = co_await authenticate_.Run(ctx, req.base());
    if (!verdict) {
      if (loop.redis) {
        verdict = co_await admit_.RunShared(ctx, *loop.redis);
      } else {
        verdict = admit_.Run(ctx);
      }
    }
    if (verdict) {
      co_await writeError(ex, verdict->status, verdict->message, verdict->retry_after);
      co_return verdict->status == http::status::unauthorized ? Outcome::kUnauthorized
                                                              : Outcome::kLimited;
    }
  }
  co_return co_await Forward(loop, ex, ctx, *target);
}

asio::awaitable<Outcome> Proxy::Forward(ProxyLoop& loop, Exchange& ex, const RequestContext& ctx,
                                        const Target& target) {
  const auto& req = ex.parser.get();
  std::optional<uint64_t> length;
  if (const auto n = ex.parser.content_length()) length = *n;
  const Inbound in{req.base(),    target.path,   target.query, ex.remote.address(),
                   ctx.principal, req.chunked(), length};
  Outbound out(upstream_);
  Rewrite(in, out);
  if (auto st = co_await transport_.RoundTrip(ex, loop.upstreams, out); !st) {
    // The client's own faults are not the router's: no error record about the router, and the
    // router connection was closed.
    if (tessivo::Is(st.error(), ErrClientBody)) {
      ex.reply.Close();
      co_await writeError(ex, http::status::bad_request, "malformed request body");
      co_return Outcome::kBadRequest;
    }
    if (tessivo::Is(st.error(), ErrClientGone)) {
      ex.reply.ClientGone(kClientClosedRequest);
      co_return Outcome::kClientGone;
    }
    co_await Unavailable(ex, st.error().Message());
    co_return Outcome::kBadGateway;
  }
  co_return Outcome::kPassed;
}

// The error hook: the router could not be reached, or gave no answer that could be relayed.
asio::awaitable<void> Proxy::Unavailable(Exchange& ex, const std::string& error) {
  logger_->Error("could not reach the router", {{"error", error}});
  co_await writeError(ex, http::status::bad_gateway, "the router is unavailable");
}

HandlerFactory newProxy(boost::urls::url upstream,
                        std::shared_ptr<const tessivo::auth::Authenticator> auth,
                        std::shared_ptr<limiter> lim, std::shared_ptr<tessivo::log::Logger> logger,
                        ProxyOptions options, std::shared_ptr<Metrics> metrics) {
  auto proxy = std::make_shared<Proxy>(std::move(upstream), std::move(auth), std::move(lim),
                                       std::move(logger), options, std::move(metrics));
  return [proxy](asio::io_context& io, size_t index) -> Handler {
    std::shared_ptr<ProxyLoop> loop = proxy->MakeLoop(io, index);
    return [proxy, loop](Exchange& ex) { return proxy->Handle(*loop, ex); };
  };
}

}  // namespace gateway
