// Plain HTTP connections of the stand-in upstream.
#include "testing/upstream/session.hpp"

namespace tessivo::test::upstream {

asio::awaitable<void> CloseStream(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return;
}

asio::awaitable<void> ServePlain(tcp::socket socket) { return Serve(std::move(socket)); }

}  // namespace tessivo::test::upstream
