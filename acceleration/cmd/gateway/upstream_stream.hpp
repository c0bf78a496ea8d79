// The byte stream of one connection to the router: TCP, or TLS over that TCP connection.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "tls_layer.hpp"

namespace gateway {

// Reads and writes go to the TLS layer once StartTls has made one, to the socket otherwise: a
// branch per call, nothing virtual, nothing allocated, so a plain connection costs what a bare
// socket does. Beast and Asio take it as an AsyncReadStream and AsyncWriteStream. The TCP layer
// (connect, wait, cancel, close) is reached through socket(); closing it ends the TLS layer's
// operations too.
//
// Belongs to the UpstreamConn that holds it, on that connection's loop; used only from that
// loop's thread, by one reader and one writer at a time. Nothing here blocks.
class UpstreamStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Tls = TlsLayer;

  explicit UpstreamStream(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // The TLS layer, or null on a plain connection.
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  // Puts a TLS layer (not yet shaken hands) over the connected socket.
  Tls& StartTls(boost::asio::ssl::context& context) {
    tls_.emplace(socket_, context);
    return *tls_;
  }

  // Whether the TLS layer holds bytes from the router that nobody has read yet.
  bool TlsHoldsInput() const { return tls_ && tls_->HoldsInput(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  std::optional<Tls> tls_;  // after the socket: goes first
};

}  // namespace gateway
