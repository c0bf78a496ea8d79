// The request pipeline: the target read, the health check passed straight through, then the
// stages (authentication, admission), the rewrite, and the round trip to the router, with its
// error hook answering 502 when the router cannot be reached.
#pragma once

#include <boost/url/url.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "acceleration/internal/auth/auth.hpp"
#include "limiter.hpp"
#include "metrics.hpp"
#include "rewrite.hpp"
#include "server.hpp"
#include "stages.hpp"
#include "tessivo/log.hpp"
#include "transport.hpp"

namespace gateway {

// Builds the proxy that authenticates, admits and forwards every request to `upstream`, and counts
// each on `metrics` (when given): the factory of each event loop's handler. What the proxy keeps
// for one loop (its pool of router connections, its metrics shard, its Redis link) is made with
// that loop's handler and used only there; the rest is shared, unchanged, by every loop.
HandlerFactory newProxy(boost::urls::url upstream,
                        std::shared_ptr<const tessivo::auth::Authenticator> auth,
                        std::shared_ptr<limiter> limiter,
                        std::shared_ptr<tessivo::log::Logger> logger, ProxyOptions options = {},
                        std::shared_ptr<Metrics> metrics = nullptr);

// Writes an error answer: status, Content-Type "application/json", body {"error":"message"}.
asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message,
                                 bool retry_after = false);

}  // namespace gateway
