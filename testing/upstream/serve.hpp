// The stand-in upstream's connections, as its main hands them over. Each call owns the socket it
// is given and serves requests on it, on the socket's loop, until either side ends the
// connection; it never throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tessivo::test::upstream {

// Set once by main before any connection is accepted: log each request and each failure.
extern bool g_verbose;

boost::asio::awaitable<void> ServePlain(boost::asio::ip::tcp::socket socket);
boost::asio::awaitable<void> ServeTls(boost::asio::ip::tcp::socket socket,
                                      boost::asio::ssl::context& context);

}  // namespace tessivo::test::upstream
