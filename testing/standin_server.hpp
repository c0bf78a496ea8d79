// The accept loop that the stand-in binaries (standin_upstream, standin_router) share: bind,
// report the port, hand every connection to a session coroutine, stop on SIGINT or SIGTERM.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>

namespace tessivo::test {

struct StandinListen {
  std::string name;  // the program, as it names itself in the error line
  std::string host;  // an address (IPv4 or IPv6), no brackets
  unsigned short port = 0;
  unsigned threads = 1;
  bool no_delay = false;  // set TCP_NODELAY on every accepted connection
};

using StandinSession = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

// Runs a stand-in server in the calling thread and blocks until it stops. It binds host:port
// (with SO_REUSEADDR), prints "listening HOST:PORT" (the real port; an IPv6 host in brackets) on
// standard output, and accepts connections, each on a strand of its own, handing it to a
// coroutine of `session`, which owns the socket from then on. One io_context, owned here, runs
// on the calling thread and on threads - 1 more; SIGINT or SIGTERM stops it, and the call
// returns 0 once every thread has left it (sessions still open are dropped with it). When it
// cannot bind, it prints "NAME: listen on HOST:PORT: ERROR" on standard error and returns 1.
int RunStandin(const StandinListen& listen, StandinSession session);

}  // namespace tessivo::test
