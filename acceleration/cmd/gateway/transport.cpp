#include "transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <charconv>

#include <boost/asio/ssl/error.hpp>

#include <openssl/x509_vfy.h>

#include "head.hpp"
#include "tessivo/awaitable.hpp"
#include "tessivo/text.hpp"
#include "tls.hpp"
#include "tunnel.hpp"

namespace gateway {

using namespace asio::experimental::awaitable_operators;

namespace {

using tessivo::kUseTuple;

// Whether the router may be sent the request a second time, as ordinary HTTP clients judge it: an
// idempotent method, or a key that lets the router recognise the repeat.
bool SafeToRepeat(const RequestHeader& head) {
  switch (head.method()) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return head.count("Idempotency-Key") > 0 || head.count("X-Idempotency-Key") > 0;
  }
}

}  // namespace

Transport::Transport(boost::urls::url_view upstream, ProxyOptions options)
    : options_(std::move(options)) {
  const bool https = upstream.scheme() == "https";
  if (upstream.scheme() != "http" && !https) {
    unusable_ = "unsupported protocol scheme " + tessivo::Quote(upstream.scheme());
  } else if (upstream.host().empty()) {
    unusable_ = "http: no Host in request URL";
  }
  if (https && unusable_.empty()) {
    if (!options_.tls) {
      auto tls = NewUpstreamTls("");
      if (tls) {
        options_.tls = *tls;
      } else {
        unusable_ = tls.error().Message();
      }
    }
    tls_host_ = upstream.host_address();
    const auto type = upstream.host_type();
    tls_host_is_ip_ = type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6;
  } else {
    options_.tls.reset();  // plain http: no TLS layer, whatever was passed
  }
  host_ = upstream.host_address();  // an IPv6 literal without its brackets, as it is dialled
  port_ = upstream.has_port() ? std::string(upstream.port()) : https ? "443" : "80";
  const auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port_number_);
  if (unusable_.empty() && (ec != std::errc() || end != port_.data() + port_.size())) {
    unusable_ = "dial tcp " + std::string(upstream.encoded_host_and_port()) + ": invalid port";
  }
  authority_ = std::string(upstream.encoded_host_and_port());
  pool_key_ = std::string(upstream.scheme()) + "://" + host_ + ":" + port_;
}

asio::awaitable<tessivo::Status> Transport::RoundTrip(Exchange& ex, UpstreamPool& pool,
                                                      const Outbound& out) {
  if (!unusable_.empty()) co_return tessivo::Fail(unusable_);
  Replay replay;
  for (int attempt = 0;; ++attempt) {
    // A kept-alive connection that the router closed just as this request went out gives way
    // to a fresh one, when the request is safe to repeat or none of it went out: a router that
    // read a POST and then went away may have acted on it.
    // A kept-alive connection when there is one (taken without a coroutine of its own: this is
    // every request's path), else a new one.
    std::shared_ptr<UpstreamConn> conn;
    if (attempt == 0) conn = pool.Take(pool_key_, !SafeToRepeat(out.head));
    const bool reused = conn != nullptr;
    if (!reused) {
      auto connected = co_await Connect();
      if (!connected) co_return tessivo::Fail(connected.error());
      conn = std::move(*connected);
    }
    replay.record = reused;
    std::optional<ResponseParser> rp;
    const Ending ending = co_await Send(ex, out, *conn, reused, replay, rp);
    if (ending.kind == Ending::kUpgraded) co_await Tunnel(ex, *conn, rp->get());
    Settle(pool, std::move(conn), ending);
    if (ending.kind != Ending::kNoAnswer) co_return tessivo::Status{};
    if (ClassifyFailure(*ending.error, attempt == 0, !replay.lost, SafeToRepeat(out.head)) ==
        AfterFailure::kRetry) {
      continue;
    }
    co_return tessivo::Fail(*ending.error);
  }
}

// The connection goes back to the loop's pool only when the router's answer was read to its
// end, the router leaves the connection open, and the whole request went out; otherwise it
// closes. Every exchange ends here.
void Transport::Settle(UpstreamPool& pool, std::shared_ptr<UpstreamConn> conn,
                       const Ending& ending) {
  if (ending.kind == Ending::kAnswered && ending.answer_whole && ending.router_keeps_alive &&
      ending.request_whole) {
    pool.Put(pool_key_, std::move(conn), {options_.max_idle_per_loop, options_.idle_conn_timeout});
    return;
  }
  CloseUpstream(std::move(conn));
}

asio::awaitable<tessivo::Result<std::shared_ptr<UpstreamConn>>> Transport::Connect() {
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<UpstreamConn>(executor);
  asio::steady_timer timer(executor, options_.connect_timeout);
  auto dialed = co_await (Dial(*conn) || timer.async_wait(kUseTuple));
  if (dialed.index() == 1) co_return tessivo::Fail("dial tcp " + authority_ + ": i/o timeout");
  if (auto& st = std::get<0>(dialed); !st) co_return tessivo::Fail(st.error());
  boost::system::error_code ec;
  conn->stream.socket().set_option(tcp::no_delay(true), ec);
  if (options_.tls) {
    // The handshake has what is left of the connect time-out.
    auto shaken = co_await (Handshake(*conn) || timer.async_wait(kUseTuple));
    tessivo::Status st = shaken.index() == 1
                             ? tessivo::Fail("tls handshake with " + authority_ + ": i/o timeout")
                             : std::move(std::get<0>(shaken));
    if (!st) {
      conn->stream.socket().close(ec);
      co_return tessivo::Fail(st.error());
    }
  }
  co_return conn;
}

// Shakes hands over the connected socket: the router's certificate must chain to a trusted
// authority and hold the host name (or address) of the upstream URL.
asio::awaitable<tessivo::Status> Transport::Handshake(UpstreamConn& conn) {
  auto& tls = conn.stream.StartTls(*options_.tls);
  SSL* ssl = tls.native_handle();
  int set = 0;
  if (tls_host_is_ip_) {
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), tls_host_.c_str());
  } else {
    set = SSL_set_tlsext_host_name(ssl, tls_host_.c_str()) && SSL_set1_host(ssl, tls_host_.c_str());
  }
  if (set != 1) {
    co_return tessivo::Fail("tls handshake with " + authority_ + ": cannot check the host " +
                            tessivo::Quote(tls_host_));
  }
  sessions_->Attach(ssl);
  auto [ec, n] = co_await tls.async_handshake(/*client=*/true, kUseTuple);
  if (!ec) co_return tessivo::Status{};
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    co_return tessivo::Fail("tls handshake with " + authority_ + ": certificate verify failed: " +
                            X509_verify_cert_error_string(verified));
  }
  co_return tessivo::Fail("tls handshake with " + authority_ + ": " + TlsErrorText(ec));
}

// Resolves the router's name and connects to it.
asio::awaitable<tessivo::Status> Transport::Dial(UpstreamConn& conn) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  if (!ec) {
    std::tie(ec) = co_await conn.stream.socket().async_connect({address, port_number_}, kUseTuple);
  } else {
    tcp::resolver resolver(conn.stream.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host_, port_, kUseTuple);
    if (rec) {
      co_return tessivo::Fail("dial tcp " + authority_ + ": lookup " + host_ + ": " +
                              rec.message());
    }
    std::tie(ec, std::ignore) =
        co_await asio::async_connect(conn.stream.socket(), results, kUseTuple);
  }
  if (ec) co_return tessivo::Fail("dial tcp " + authority_ + ": connect: " + ec.message());
  co_return tessivo::Status{};
}

// One attempt on one connection: the head (after what of the body a failed attempt had sent),
// then the request body and the answer at once.
asio::awaitable<Ending> Transport::Send(Exchange& ex, const Outbound& out, UpstreamConn& conn,
                                        bool reused, Replay& replay,
                                        std::optional<ResponseParser>& rp) {
  const bool chunked = out.head.chunked();
  {
    const HeadText head = RequestHead(out.head);
    const std::array<asio::const_buffer, 2> bytes = {asio::buffer(head),
                                                     asio::buffer(replay.bytes)};
    auto [ec, n] = co_await asio::async_write(conn.stream, bytes, kUseTuple);
    if (ec) {
      std::string why = "write request: " + ec.message();
      if (!reused) co_return Ending::Failed(tessivo::Error(std::move(why)));
      co_return Ending::Failed(
          tessivo::Error(std::move(why), n == 0 ? ErrStaleUnsent : ErrStaleConnection));
    }
  }
  ex.upstream_sent = std::chrono::steady_clock::now();
  ex.client.expires_never();
  Flow flow;
  Ending ending;
  if (replay.complete || (ex.parser.is_done() && !chunked)) {
    // No body to stream: the head (and what went out before) was the whole request.
    flow.pump_done = true;
    ending = co_await RelayAnswer(ex, conn, reused, out.upgrade, rp, flow);
  } else {
    ending = co_await (PumpBody(ex, conn, chunked, flow, replay) &&
                       RelayAnswer(ex, conn, reused, out.upgrade, rp, flow));
  }
  co_return ending;
}

}  // namespace gateway
