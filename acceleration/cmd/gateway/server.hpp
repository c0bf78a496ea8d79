// The gateway's HTTP/1.1 server: one event loop per core, a read-header timeout, an idle timeout,
// a limit on the size of the request head, and a graceful stop with a deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fields.hpp"
#include "reply.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using RequestParser = http::request_parser<http::buffer_body, PoolAllocator<char>>;

// One request on a client connection, as the handler sees it. The head has been read; the body
// (if any) is still on the connection, read through `parser`. Made by the connection's task on
// its loop and used only by that task, the handler's calls included; it refers to what the
// connection owns and owns nothing itself.
struct Exchange {
  beast::tcp_stream& client;
  beast::flat_buffer& buffer;  // bytes read from the client past what the parser consumed
  RequestParser& parser;
  tcp::endpoint remote;
  unsigned version;  // the client's HTTP version: 10 or 11
  // Everything the client is sent for this request goes through it; it also says whether the
  // connection serves another request afterwards.
  Reply& reply;
  // When the request head went to the router and when the head of its answer came back (the
  // last attempt's; unset when there was none), for metrics.
  std::chrono::steady_clock::time_point upstream_sent{}, upstream_answered{};
  // Called by a handler that takes the connection over for good (a protocol upgrade): from
  // then on it is no longer a request in flight, and the server neither waits for it nor closes
  // it when it stops.
  std::function<void()> detach;
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

// Makes the handler of one event loop, with whatever that loop keeps for its requests (its
// connections onward, its counters): called once for each loop, with the loop and its number,
// when the server is made and before the loop serves. The handler it returns belongs to that
// loop: it is called only on the loop's thread and destroyed, after the loop has stopped for good,
// before the loop itself.
using HandlerFactory = std::function<Handler(asio::io_context& loop, size_t index)>;

struct ServerOptions {
  std::string addr;  // host:port; an empty host listens on all interfaces
  std::chrono::steady_clock::duration read_header_timeout;
  std::chrono::steady_clock::duration idle_timeout;
  size_t max_header_bytes;
  unsigned threads = 0;  // 0: one per core
};

// Owns its event loops (one per thread; loop 0 runs on the thread that calls ListenAndServe, the
// others on threads of its own), with each loop's handler (made by the factory it is given, and
// with it what the handler keeps for that loop), the acceptor (on loop 0) and every connection,
// each on the loop it was accepted onto until it closes or a handler detaches it. Each loop keeps
// the set of its own connections, touched only on its thread; a stop reaches them through the
// loop's executor. The graceful stop runs on loop 0 too. Only ListenAndServe blocks.
class Server {
 public:
  Server(ServerOptions options, const HandlerFactory& handlers,
         std::shared_ptr<tessivo::log::Logger> logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves until Shutdown; returns the listen error, if any. Blocks.
  tessivo::Status ListenAndServe();

  // The bound port, once listening (0 before).
  unsigned short Port() const { return port_.load(); }

  // The executor of loop 0, the one that accepts and stops: for what must run there (the
  // handling of stop signals).
  asio::io_context::executor_type Executor() const { return loops_[0]->io.get_executor(); }

  // Begins the graceful stop on loop 0: stops accepting, closes idle connections, and waits
  // until every request in flight has finished and its connection closed, or until `deadline`.
  // Then `done` (if any) is called on loop 0 with the outcome, the loops stop and
  // ListenAndServe returns. Safe from any thread; returns at once; only the first call counts.
  void Shutdown(std::chrono::steady_clock::time_point deadline,
                std::function<void(tessivo::Status)> done = {});

  // What ListenAndServe returns once Shutdown has begun.
  static const tessivo::Error ErrServerClosed;

 private:
  struct Conn;
  // One event loop and what belongs to it.
  struct Loop {
    asio::io_context io{1};
    Handler handler;  // after the loop: destroyed before it
    // The connections being served on this loop; on its thread only. Destroyed first.
    std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
  };
  enum class HeadOutcome {
    kRequest,  // a head to hand to the handler
    kGone,     // the client closed, failed or timed out: close quietly
    kRefused,  // an error answer was written: close, letting the client finish sending
  };
  asio::awaitable<void> Accept(tcp::acceptor& acceptor);
  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn);
  asio::awaitable<HeadOutcome> ReadHead(Conn& conn, beast::flat_buffer& buffer,
                                        RequestParser& parser, bool first);
  // On the connection's loop.
  void Track(const std::shared_ptr<Conn>& conn);
  void Untrack(Conn* conn);
  asio::awaitable<void> Drain(std::chrono::steady_clock::time_point deadline,
                              std::function<void(tessivo::Status)> done);

  ServerOptions options_;
  std::shared_ptr<tessivo::log::Logger> logger_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned short> port_{0};
  std::atomic<bool> stopping_{false};
  std::unique_ptr<tcp::acceptor> acceptor_;
  // On loop 0: the graceful stop waits on it until its deadline; cancelled when the last
  // connection goes.
  std::unique_ptr<asio::steady_timer> drained_;

  // Connections accepted and not yet gone, on every loop: the graceful stop is over at zero.
  std::atomic<size_t> live_{0};
  std::mutex mu_;  // guards acceptor_ against a Shutdown racing ListenAndServe
  std::vector<std::jthread> threads_;
};

// Parses "host:port" (host may be empty or a bracketed IPv6 address).
tessivo::Result<tcp::endpoint> ResolveListenAddr(const std::string& addr);

// Opens `acceptor` listening on `addr` (resolved as ResolveListenAddr does; an unspecified IPv6
// address takes IPv4 too), with the address reusable. Failures read "listen tcp ADDR: STEP:
// REASON". Returns the port it listens on.
tessivo::Result<unsigned short> Listen(tcp::acceptor& acceptor, const std::string& addr);

}  // namespace gateway
