#include "tls_layer.hpp"

#include <boost/asio/error.hpp>

#include <stdexcept>

namespace gateway {

namespace asio = boost::asio;

TlsLayer::TlsLayer(asio::ip::tcp::socket& socket, asio::ssl::context& context)
    : socket_(socket), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  // The descriptor stays the socket's: the BIO does not close it.
  if (SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) != 1) {
    SSL_free(ssl_);
    throw std::runtime_error("tls: cannot attach the socket");
  }
  // A write sends what one record holds and returns, as a stream's write_some does.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A read takes what the socket has, not a record's header and then its body: one system call
  // per arrival instead of two.
  SSL_set_read_ahead(ssl_, 1);
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
}

TlsLayer::~TlsLayer() { SSL_free(ssl_); }

TlsLayer::Next TlsLayer::Step(int result, int sys_errno, boost::system::error_code& ec) {
  if (result > 0) return Next::kDone;
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Next::kWaitRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::kWaitWrite;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      ec = asio::error::eof;
      return Next::kDone;
    case SSL_ERROR_SYSCALL: {
      const unsigned long e = ERR_get_error();
      if (e != 0) {
        ec = {static_cast<int>(e), asio::error::get_ssl_category()};
      } else if (sys_errno != 0) {
        ec = {sys_errno, asio::error::get_system_category()};
      } else {
        ec = asio::ssl::error::stream_truncated;  // the connection ended without close_notify
      }
      return Next::kDone;
    }
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_get_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
          ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = asio::ssl::error::stream_truncated;
      } else {
        ec = {static_cast<int>(e), asio::error::get_ssl_category()};
      }
      return Next::kDone;
    }
    default:
      ec = asio::ssl::error::unexpected_result;
      return Next::kDone;
  }
}

}  // namespace gateway
