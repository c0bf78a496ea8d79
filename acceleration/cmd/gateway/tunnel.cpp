#include "tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <string>

#include "head.hpp"
#include "rewrite.hpp"
#include "tessivo/awaitable.hpp"

namespace gateway {

using namespace asio::experimental::awaitable_operators;

namespace {

using tessivo::kUseTuple;

// Copies bytes one way until the sender is done. Its clean end (EOF) is passed on as a half close
// of `to` through `half_close`, and the other way goes on: each direction ends on its own. A
// failure either way ends both: it closes the client's connection and ends whatever the other way
// waits for on the router's, which the round trip closes afterwards (a TLS one with its
// close_notify). Without `half_close` (a TLS router connection, which has no half close of its
// own) the first end, clean or not, ends both.
template <class From, class To>
asio::awaitable<void> Splice(From& from, To& to, tcp::socket& client, tcp::socket& router,
                             tcp::socket* half_close) {
  std::array<char, 16 * 1024> buf;
  boost::system::error_code ec;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kUseTuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kUseTuple);
      if (wec) break;
    }
    if (rec == asio::error::eof && half_close) {
      half_close->shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (rec) break;
  }
  client.close(ec);
  router.cancel(ec);
}

}  // namespace

asio::awaitable<void> Tunnel(Exchange& ex, UpstreamConn& conn,
                             http::response<http::buffer_body, Fields>& res) {
  const std::string protocol(res[http::field::upgrade]);
  RemoveHopByHop(res);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, protocol);
  if (!co_await ex.reply.Switch(res)) co_return;
  ex.detach();

  auto& client = beast::get_lowest_layer(ex.client).socket();
  auto& router = conn.stream;
  // Bytes that arrived together with the heads belong to the tunnel.
  if (ex.buffer.size() > 0) {
    auto [wec, wn] = co_await asio::async_write(router, ex.buffer.data(), kUseTuple);
    if (wec) co_return;
    ex.buffer.consume(ex.buffer.size());
  }
  if (conn.buffer.size() > 0) {
    auto [wec, wn] = co_await asio::async_write(client, conn.buffer.data(), kUseTuple);
    if (wec) co_return;
    conn.buffer.consume(conn.buffer.size());
  }
  tcp::socket* router_half = router.tls() ? nullptr : &router.socket();
  co_await (Splice(client, router, client, router.socket(), router_half) &&
            Splice(router, client, client, router.socket(), &client));
  boost::system::error_code ignored;
  client.close(ignored);
}

}  // namespace gateway
