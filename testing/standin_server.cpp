/*
 * Serves TCP connections from one io_context shared by several threads. RunStandin binds and
 * announces the port, then queues AcceptLoop and the signal wait before a thread enters run, which
 * would return at once without work.
 */
#include "testing/standin_server.hpp"

#include <boost/asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>
#include "tessivo/awaitable.hpp"

namespace tessivo::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using tessivo::kUseTuple;

asio::awaitable<void> AcceptLoop(asio::io_context& ioc, tcp::acceptor& acceptor, bool no_delay,
                                 const StandinSession& session) {
  for (;;) {
    // The new socket's executor is a strand of its own, so handlers of one session do not overlap
    // although several threads run the context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: back off instead of spinning.
      asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (no_delay) socket.set_option(tcp::no_delay(true), ec);
    // Taken before the move below, because C++ does not fix the order in which a call's arguments
    // are evaluated.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int RunStandin(const StandinListen& listen, StandinSession session) {
  asio::io_context ioc{static_cast<int>(listen.threads)};
  tcp::acceptor acceptor{ioc};
  try {
    tcp::endpoint endpoint{asio::ip::make_address(listen.host), listen.port};
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "%s: listen on %s:%u: %s\n", listen.name.c_str(), listen.host.c_str(),
                 listen.port, e.code().message().c_str());
    return 1;
  }
  tcp::endpoint bound = acceptor.local_endpoint();
  std::string host = bound.address().to_string();
  if (bound.address().is_v6()) host = "[" + host + "]";
  std::printf("listening %s:%u\n", host.c_str(), bound.port());
  // Output to a pipe is block-buffered, so a parent process waiting for the port would not see the
  // line without this.
  std::fflush(stdout);

  asio::co_spawn(ioc, AcceptLoop(ioc, acceptor, listen.no_delay, session), asio::detached);
  asio::signal_set signals{ioc, SIGINT, SIGTERM};
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });

  std::vector<std::jthread> workers;
  // Counts from 1 because the calling thread is the first worker. The jthreads join when the
  // vector is destroyed, before the acceptor and the context go.
  for (unsigned i = 1; i < listen.threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  return 0;
}

}  // namespace tessivo::test
