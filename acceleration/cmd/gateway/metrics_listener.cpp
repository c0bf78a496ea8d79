/*
 * Serves the metrics page over HTTP on one event loop. Listen binds the address and starts an
 * accept coroutine, which starts a separate coroutine for each scraper's connection. These
 * coroutines share ownership of what they use and hold no pointer to the listener, so they may
 * outlast it. The acceptor has no lock: Listen and Close belong on the loop's thread, or at a time
 * when the loop is not running.
 */
#include "metrics_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "accept_backoff.hpp"
#include "head.hpp"
#include "server.hpp"
#include "tessivo/awaitable.hpp"

namespace gateway {

namespace {

using namespace std::chrono_literals;
using tessivo::kUseTuple;

// A scraper has this long to send a request, including the wait between two on one connection.
constexpr std::chrono::seconds kScrapeIdle = 2min;
// A request over this limit or the body limit makes the read fail, which ends the connection
// without an answer.
constexpr uint32_t kScrapeHeadLimit = 16 * 1024;
constexpr uint64_t kScrapeBodyLimit = 16 * 1024;
constexpr std::string_view kContentType = "text/plain; version=0.0.4";

asio::awaitable<void> ServeScrapes(tcp::socket socket, std::shared_ptr<const Metrics> metrics) {
  beast::tcp_stream stream(std::move(socket));
  // Lives across requests, because a read may take in bytes of the next request as well.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles one message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kScrapeHeadLimit);
    parser.body_limit(kScrapeBodyLimit);
    // Renewed once per request; the same deadline runs on through the writing of the answer.
    stream.expires_after(kScrapeIdle);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
    if (ec) break;
    const auto& req = parser.get();
    const std::string_view target = req.target();
    // Without a query, find gives npos and substr keeps the whole target; /metrics?x=1 is cut to
    // /metrics.
    const std::string_view path = target.substr(0, target.find('?'));

    http::response<http::string_body> res;
    res.version(req.version() == 10 ? 10 : 11);
    res.set(http::field::date, HttpDate());
    if (path != "/metrics") {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    } else if (req.method() != http::verb::get) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "405 method not allowed\n";
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, kContentType);
      res.body() = metrics->Render();
    }
    res.keep_alive(parser.keep_alive());
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res.prepare_payload();
    std::tie(ec, n) = co_await http::async_write(stream, res, kUseTuple);
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

asio::awaitable<void> AcceptScrapers(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<const Metrics> metrics,
                                     std::shared_ptr<tessivo::log::Logger> logger) {
  AcceptBackoff backoff(std::move(logger));
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
    // Closing the acceptor ends a pending accept with operation_aborted. The is_open test covers
    // an accept that had already succeeded when the close came; its socket is dropped.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !acceptor->is_open()) {
      co_return;
    }
    if (ec) {
      // Errors such as running out of descriptors can come back at once, and without a pause this
      // loop would spin. Close does not cut the pause short: the next accept then fails on the
      // closed acceptor and the coroutine returns.
      asio::steady_timer pause(acceptor->get_executor(), backoff.Failed(ec));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    backoff.Accepted();
    asio::co_spawn(acceptor->get_executor(), ServeScrapes(std::move(socket), metrics),
                   asio::detached);
  }
}

}  // namespace

MetricsListener::MetricsListener(asio::io_context::executor_type loop,
                                 std::shared_ptr<const Metrics> metrics,
                                 std::shared_ptr<tessivo::log::Logger> logger)
    : loop_(loop), metrics_(std::move(metrics)), logger_(std::move(logger)) {}

MetricsListener::~MetricsListener() { Close(); }

tessivo::Status MetricsListener::Listen(const std::string& addr) {
  auto acceptor = std::make_shared<tcp::acceptor>(loop_);
  // Qualified because the member function of the same name hides the free one. On failure
  // acceptor_ stays null, so Close has nothing to do.
  auto port = gateway::Listen(*acceptor, addr);
  if (!port) return tessivo::Fail(port.error());
  port_ = *port;
  acceptor_ = acceptor;
  asio::co_spawn(loop_, AcceptScrapers(std::move(acceptor), metrics_, logger_), asio::detached);
  return {};
}

// Stops new connections only; scrapes under way run to their end. The accept coroutine holds its
// own reference, so the reset does not destroy the acceptor under it, and it makes a second call,
// such as the destructor's, return at once.
void MetricsListener::Close() {
  if (!acceptor_) return;
  boost::system::error_code ec;
  acceptor_->close(ec);
  acceptor_.reset();
}

}  // namespace gateway
