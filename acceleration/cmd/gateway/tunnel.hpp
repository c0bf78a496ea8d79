// The tunnel of a switched protocol (a WebSocket): once the router has answered 101 with the
// protocol the client asked for, the bytes of both connections are copied both ways until either
// side closes. Runs on the loop of the client connection; nothing blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server.hpp"
#include "upstream_pool.hpp"

namespace gateway {

// Writes the router's 101 `res` to the client, takes the client connection over from the server
// (it no longer counts as a request in flight) and copies both ways until either side closes,
// then closes both connections.
boost::asio::awaitable<void> Tunnel(Exchange& ex, UpstreamConn& conn,
                                    http::response<http::buffer_body, Fields>& res);

}  // namespace gateway
