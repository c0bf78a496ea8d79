// The round trip to the router: a connection (an idle one from the loop's pool, or a new one),
// the request head, the bodies both ways through the relay, the tunnel after an upgrade, and the
// one decision about what becomes of the connection afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "relay.hpp"
#include "rewrite.hpp"
#include "server.hpp"
#include "tessivo/error.hpp"
#include "tls.hpp"
#include "upstream_pool.hpp"

namespace gateway {

// How the proxy treats its connections to the router; the defaults are an ordinary HTTP
// client's.
class SharedLimiter;

struct ProxyOptions {
  // Resolving the router's name and connecting to it, together.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(30);
  // A kept-alive router connection unused this long is closed.
  std::chrono::steady_clock::duration idle_conn_timeout = std::chrono::seconds(90);
  // Idle router connections kept per event loop.
  size_t max_idle_per_loop = 512;
  // The TLS settings for an https router (whom to trust); none: the system's trust store.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // One record for each finished request (GATEWAY_ACCESS_LOG).
  bool access_log = false;
  // The buckets kept in Redis (GATEWAY_LIMITER_REDIS_URL); none: the gateway's own.
  std::shared_ptr<SharedLimiter> shared_limiter;
};

// Carries requests to one router, over TCP or (https) TLS. Built once with the proxy and shared,
// unchanged, by every event loop, with its one TLS context; each RoundTrip runs on the loop of the
// client connection it serves, and takes its router connections from, and gives them back to, the
// pool it is handed (that loop's). Nothing here blocks.
class Transport {
 public:
  Transport(boost::urls::url_view upstream, ProxyOptions options);

  // Sends `out` with the client's body to the router and relays the answer to the client, or
  // tunnels both connections once the router switches protocols. The error says why no answer
  // came; nothing has been written to the client then. It is ErrClientBody or ErrClientGone (see
  // tessivo::Is) when the client, not the router, ended the exchange.
  boost::asio::awaitable<tessivo::Status> RoundTrip(Exchange& ex, UpstreamPool& pool,
                                                    const Outbound& out);

 private:
  // A new connection to the router, shaken hands with when it speaks TLS.
  boost::asio::awaitable<tessivo::Result<std::shared_ptr<UpstreamConn>>> Connect();
  boost::asio::awaitable<tessivo::Status> Dial(UpstreamConn& conn);
  boost::asio::awaitable<tessivo::Status> Handshake(UpstreamConn& conn);
  boost::asio::awaitable<Ending> Send(Exchange& ex, const Outbound& out, UpstreamConn& conn,
                                      bool reused, Replay& replay,
                                      std::optional<ResponseParser>& rp);
  void Settle(UpstreamPool& pool, std::shared_ptr<UpstreamConn> conn, const Ending& ending);

  std::string unusable_;  // why no request can reach the router, or empty
  std::string host_, port_, authority_;
  uint16_t port_number_ = 0;
  std::string pool_key_;  // scheme, host and port: the connections that can serve a request
  ProxyOptions options_;
  // https only: the name or address the router's certificate must hold, and whether it is an
  // address (checked as one, and sent without SNI).
  std::string tls_host_;
  bool tls_host_is_ip_ = false;
  // https only: the session the next new connection resumes. Behind a pointer, so that a
  // Transport stays movable; every connection it makes refers to it.
  std::unique_ptr<TlsSessions> sessions_ = std::make_unique<TlsSessions>();
};

}  // namespace gateway
