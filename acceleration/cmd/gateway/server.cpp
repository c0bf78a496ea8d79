#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <vector>

#include "accept_backoff.hpp"
#include "head.hpp"
#include "tessivo/awaitable.hpp"
#include "tessivo/text.hpp"

namespace gateway {

const tessivo::Error Server::ErrServerClosed("http: Server closed");

namespace {

using namespace std::chrono_literals;

using tessivo::kUseTuple;

// What a connection's read buffer may keep between requests.
constexpr size_t kUsualHeadRoom = 16 * 1024;

// A lingering close waits at most this long for each further piece from the client, and this
// long in all.
constexpr std::chrono::seconds kLingerWait = 1s;
constexpr std::chrono::seconds kLingerTotal = 5s;

// A request head with a transfer coding other than a single "chunked" cannot be framed safely.
bool AmbiguousFraming(const RequestParser::value_type& req) {
  const auto range = req.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return false;
  if (std::next(range.first) != range.second) return true;
  return !tessivo::EqualFoldASCII(tessivo::TrimSpace(range.first->value()), "chunked");
}

// Decimal digits only, 0 to 65535.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Closes a connection whose client may still be sending (a request body that was not read, a
// refused head). Closing with unread bytes would reset the connection, and the reset can throw
// away the answer before the client reads it. So: stop sending, read and discard what still
// comes until the client stops or the time is up, then close.
asio::awaitable<void> LingeringClose(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  auto& socket = stream.socket();
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const auto deadline = std::chrono::steady_clock::now() + kLingerTotal;
  std::vector<char> sink(16 * 1024);
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerWait, left));
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
    if (read_ec) break;
  }
  stream.expires_never();
  socket.close(ec);
}

}  // namespace

// One client connection, on the loop it was accepted onto. Its task (Serve) is its only user and
// closes it, unless a handler takes it over (detached); the server's set knows it only so that
// a stop can close it while idle and wait for it.
struct Server::Conn {
  Conn(tcp::socket socket, size_t loop) : stream(std::move(socket)), loop(loop) {}
  beast::tcp_stream stream;
  size_t loop;  // the number of the loop it was accepted onto
  tcp::endpoint remote;
  bool active = false;    // bytes of a request have arrived and its answer is not finished
  bool detached = false;  // taken over by the handler for good
};

tessivo::Result<tcp::endpoint> ResolveListenAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return tessivo::Fail("address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A port is a decimal number; the resolver would also take a service name, and the listen
  // call would cut a larger number to 16 bits.
  if (!ValidPort(port)) return tessivo::Fail("address " + addr + ": invalid port");
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  const auto flags =
      tcp::resolver::passive | tcp::resolver::address_configured | tcp::resolver::numeric_service;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec || results.empty()) {
    if (host.empty()) {
      results = resolver.resolve(tcp::v4(), "", port, flags, ec);
    }
    if (ec || results.empty()) {
      return tessivo::Fail("lookup " + addr + ": " + (ec ? ec.message() : "no address"));
    }
  }
  return results.begin()->endpoint();
}

Server::Server(ServerOptions options, const HandlerFactory& handlers,
               std::shared_ptr<tessivo::log::Logger> logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
  unsigned n = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    // A loop makes its reactor (an epoll and an event descriptor) when its first socket or timer
    // is made. Made now, so that an accept onto a loop that has not served yet cannot fail with
    // an exception when the process is out of descriptors.
    tcp::socket socket(loops_.back()->io);
    asio::steady_timer timer(loops_.back()->io);
    loops_.back()->handler = handlers(loops_.back()->io, i);
  }
  drained_ = std::make_unique<asio::steady_timer>(loops_[0]->io);
}

Server::~Server() {
  for (auto& loop : loops_) loop->io.stop();
  threads_.clear();
  for (auto& loop : loops_) loop->conns.clear();
  for (auto& loop : loops_) loop->handler = nullptr;
  std::lock_guard lock(mu_);
  acceptor_.reset();
}

tessivo::Result<unsigned short> Listen(tcp::acceptor& acceptor, const std::string& addr) {
  auto endpoint = ResolveListenAddr(addr);
  if (!endpoint) return tessivo::Fail(tessivo::Error::Wrap("listen tcp " + addr, endpoint.error()));
  boost::system::error_code ec;
  auto fail = [&](const char* step) {
    return tessivo::Fail("listen tcp " + addr + ": " + step + ": " + ec.message());
  };
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acceptor.local_endpoint(ec).port();
}

tessivo::Status Server::ListenAndServe() {
  auto acceptor = std::make_unique<tcp::acceptor>(loops_[0]->io);
  auto port = Listen(*acceptor, options_.addr);
  if (!port) return tessivo::Fail(port.error());
  port_ = *port;

  {
    std::lock_guard lock(mu_);
    if (stopping_) return tessivo::Fail(ErrServerClosed);
    acceptor_ = std::move(acceptor);
  }
  asio::co_spawn(loops_[0]->io, Accept(*acceptor_), asio::detached);

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops_) guards.push_back(asio::make_work_guard(loop->io));
  for (size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] { loop->io.run(); });
  }
  loops_[0]->io.run();
  threads_.clear();  // joins
  return tessivo::Fail(ErrServerClosed);
}

asio::awaitable<void> Server::Accept(tcp::acceptor& acceptor) {
  size_t next = 0;
  AcceptBackoff backoff(logger_);
  for (;;) {
    const size_t index = next++ % loops_.size();
    Loop& loop = *loops_[index];
    auto [ec, socket] = co_await acceptor.async_accept(loop.io, kUseTuple);
    if (stopping_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      asio::steady_timer pause(acceptor.get_executor(), backoff.Failed(ec));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    backoff.Accepted();
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket), index);
    conn->remote = beast::get_lowest_layer(conn->stream).socket().remote_endpoint(ec);
    ++live_;
    asio::co_spawn(loop.io, Serve(conn), asio::detached);
  }
}

void Server::Track(const std::shared_ptr<Conn>& conn) {
  loops_[conn->loop]->conns.emplace(conn.get(), conn);
}

void Server::Untrack(Conn* conn) {
  loops_[conn->loop]->conns.erase(conn);
  if (live_.fetch_sub(1) == 1 && stopping_) {
    asio::post(loops_[0]->io, [this] { drained_->cancel(); });
  }
}

asio::awaitable<Server::HeadOutcome> Server::ReadHead(Conn& conn, beast::flat_buffer& buffer,
                                                      RequestParser& parser, bool first) {
  auto& stream = conn.stream;
  if (buffer.size() == 0) {
    // Waiting for the next request: the idle timeout, or for a new connection the time it has
    // to send its whole head.
    stream.expires_after(first ? options_.read_header_timeout : options_.idle_timeout);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kUseTuple);
    if (ec) co_return HeadOutcome::kGone;
    buffer.commit(n);
  }
  conn.active = true;
  if (!first) stream.expires_after(options_.read_header_timeout);
  // The head usually came whole with the first read: checked and parsed without a further
  // coroutine or a trip through the loop.
  size_t scanned = 0;
  const auto buffered = CheckHead(buffer, options_.max_header_bytes, scanned);
  const HeadRead head = buffered
                            ? HeadRead{*buffered, {}, 0}
                            : co_await ReadWholeHead(stream, buffer, options_.max_header_bytes);

  auto refuse = [&](http::status status, std::string_view body) -> asio::awaitable<HeadOutcome> {
    Reply reply(stream, 11, false, false, true);
    co_await reply.Refuse(status, body);
    co_return HeadOutcome::kRefused;
  };
  if (head.status == HeadStatus::kTooLarge) {
    co_return co_await refuse(http::status::request_header_fields_too_large,
                              "431 Request Header Fields Too Large");
  }
  if (head.status == HeadStatus::kFailed) co_return HeadOutcome::kGone;  // closed, reset, timed out
  {
    // A line that begins with white space continues the field before it (obsolete line
    // folding), and the parser would join the two: a header written on a line of its own would
    // become part of another's value. Such a head is refused, as the standard allows.
    const auto bytes = buffer.data();
    const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
    if (HasContinuationLine(data.substr(0, HeadEnd(data, 0)))) {
      co_return co_await refuse(http::status::bad_request, "400 Bad Request");
    }
  }
  // The whole head is buffered: this parses without reading.
  boost::system::error_code ec;
  if (const auto parsed = ParseBufferedHead(parser, buffer)) {
    ec = *parsed;
  } else {
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
  }
  stream.expires_never();
  if (ec) {
    if (ec == http::error::header_limit) {
      co_return co_await refuse(http::status::request_header_fields_too_large,
                                "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof || ec == http::error::partial_message) {
      co_return HeadOutcome::kGone;
    }
    co_return co_await refuse(http::status::bad_request, "400 Bad Request");
  }
  if (AmbiguousFraming(parser.get())) {
    co_return co_await refuse(http::status::bad_request, "400 Bad Request");
  }
  // An HTTP/1.1 request names its host (HTTP/1.0 may leave it out), and names it once.
  const auto hosts = parser.get().count(http::field::host);
  if (hosts > 1 || (hosts == 0 && parser.get().version() >= 11)) {
    co_return co_await refuse(http::status::bad_request,
                              "400 Bad Request: missing or repeated Host");
  }
  co_return HeadOutcome::kRequest;
}

asio::awaitable<void> Server::Serve(std::shared_ptr<Conn> conn) {
  Track(conn);
  beast::flat_buffer buffer;
  bool first = true;
  bool linger = false;  // the client may still be sending: close without a reset
  for (;;) {
    if (stopping_) break;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser.body_limit(boost::none);
    const HeadOutcome head = co_await ReadHead(*conn, buffer, parser, first);
    if (head != HeadOutcome::kRequest) {
      linger = head == HeadOutcome::kRefused;
      break;
    }
    first = false;

    // The parser's view of keep-alive weighs every Connection header; the message's reads only
    // the first.
    Reply reply(conn->stream, parser.get().version(), parser.get().method() == http::verb::head,
                parser.keep_alive(), stopping_);
    Exchange ex{conn->stream, buffer, parser, conn->remote, parser.get().version(), reply};
    // The task's own reference keeps the connection while the handler runs; two pointers fit
    // the function's own storage, so a request makes no allocation for it.
    ex.detach = [this, raw = conn.get()] {
      raw->detached = true;
      Untrack(raw);
    };
    co_await loops_[conn->loop]->handler(ex);
    if (conn->detached) co_return;
    if (!parser.is_done()) {
      linger = true;  // stays active: a graceful stop lets the lingering close finish
      break;
    }
    conn->active = false;
    if (!reply.KeepAlive() || stopping_) break;
    // An idle connection keeps the room of a usual head, whatever the largest one it has read:
    // a client that once sent a large head does not hold that memory for the idle time.
    if (buffer.capacity() > kUsualHeadRoom && buffer.size() <= kUsualHeadRoom) {
      buffer.shrink_to_fit();
    }
  }
  if (linger) {
    co_await LingeringClose(conn->stream);
  } else {
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(conn->stream).socket();
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }
  Untrack(conn.get());
}

void Server::Shutdown(std::chrono::steady_clock::time_point deadline,
                      std::function<void(tessivo::Status)> done) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  asio::co_spawn(loops_[0]->io, Drain(deadline, std::move(done)), asio::detached);
}

asio::awaitable<void> Server::Drain(std::chrono::steady_clock::time_point deadline,
                                    std::function<void(tessivo::Status)> done) {
  {
    std::lock_guard lock(mu_);
    if (acceptor_) {
      boost::system::error_code ec;
      acceptor_->close(ec);
    }
  }
  // Each loop closes its own idle connections. One whose task has not started yet sees the stop
  // when it does.
  for (auto& loop : loops_) {
    asio::post(loop->io, [loop = loop.get()] {
      for (const auto& [raw, conn] : loop->conns) {
        if (!conn->active && !conn->detached) conn->stream.cancel();
      }
    });
  }
  // Woken by the deadline or by the last connection going; any other wake-up looks again.
  drained_->expires_at(deadline);
  bool drained = false;
  for (;;) {
    drained = live_ == 0;
    if (drained || std::chrono::steady_clock::now() >= deadline) break;
    co_await drained_->async_wait(kUseTuple);
  }
  if (done) done(drained ? tessivo::Status{} : tessivo::Fail("context deadline exceeded"));
  for (auto& loop : loops_) loop->io.stop();
}

}  // namespace gateway
