// TLS over a TCP socket whose descriptor OpenSSL reads and writes itself: records go between the
// socket and the caller's buffers with no buffer of the layer's own in between, and the event
// loop is asked only to say when the socket is ready again.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace gateway {

// One TLS session over `socket` (connected, and made non-blocking here). Reads, writes, the
// handshake and the goodbye each call OpenSSL at once; when OpenSSL would block, the operation
// waits for the socket to become readable or writable on its loop and calls again. An operation
// that completes at once completes through the loop, as Asio's own do.
//
// Belongs to the connection that holds the socket, on that socket's loop; used only from that
// loop's thread, by at most one reader and one writer at a time (OpenSSL allows a read and a
// write of one session to interleave on one thread). Nothing here blocks. Cancelling or closing
// the socket ends the operation that waits with operation_aborted. Owns the SSL object, freed
// with the layer; the socket is the caller's and outlives the layer.
class TlsLayer {
 public:
  TlsLayer(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& context);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  SSL* native_handle() { return ssl_; }

  // Whether the session holds bytes from the peer that nobody has read yet.
  bool HoldsInput() const { return SSL_has_pending(ssl_) == 1; }

  // What a record carries at most: a write is cut there, so that each write is one record.
  static constexpr size_t kRecord = 16 * 1024;

  template <class Token>
  auto async_handshake(bool client, Token&& token) {
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
    return Run([](SSL* ssl, size_t&) { return SSL_do_handshake(ssl); }, std::forward<Token>(token));
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return Run(
        [](SSL* ssl, size_t&) {
          const int r = SSL_shutdown(ssl);
          return r >= 0 ? 1 : r;  // 0: ours went out, the peer's has not come: enough
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const boost::asio::mutable_buffer b = FirstNonEmpty(buffers);
    return Run(
        [b](SSL* ssl, size_t& n) {
          if (b.size() == 0) return 1;
          return SSL_read_ex(ssl, b.data(), b.size(), &n);
        },
        std::forward<Token>(token));
  }

  // Writes the start of `buffers` as one record: small pieces (a head and its body) are gathered
  // into one record first.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    auto gathered = Gather(buffers);
    return Run(
        [gathered](SSL* ssl, size_t& n) {
          if (gathered.size() == 0) return 1;
          return SSL_write_ex(ssl, gathered.data(), gathered.size(), &n);
        },
        std::forward<Token>(token));
  }

 private:
  // The bytes a write sends: the first non-empty buffer when it fills a record or stands alone,
  // otherwise the leading buffers copied together into the layer's gather buffer (kept while the
  // write may be called again with the same bytes).
  template <class ConstBuffers>
  boost::asio::const_buffer Gather(const ConstBuffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first(*it);
    auto next = std::next(it);
    while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
    if (first.size() >= kRecord || next == end) return first;
    if (!gather_) gather_ = std::make_unique<std::array<char, kRecord>>();
    size_t used = 0;
    for (; it != end && used < kRecord; ++it) {
      const boost::asio::const_buffer piece(*it);
      const size_t take = std::min(piece.size(), kRecord - used);
      std::memcpy(gather_->data() + used, piece.data(), take);
      used += take;
    }
    return {gather_->data(), used};
  }

  template <class MutableBuffers>
  static boost::asio::mutable_buffer FirstNonEmpty(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  enum class Next { kDone, kWaitRead, kWaitWrite };
  // What follows an OpenSSL call that returned `result` (with `sys_errno` the errno right after
  // it): done, or a wait. Sets `ec` when the call failed.
  Next Step(int result, int sys_errno, boost::system::error_code& ec);

  // The operation: call OpenSSL (`call` returns what the SSL function did and sets the bytes it
  // moved), wait while it would block, complete through the loop.
  template <class Call, class Token>
  auto Run(Call call, Token&& token) {
    using Signature = void(boost::system::error_code, std::size_t);
    return boost::asio::async_compose<Token, Signature>(
        [this, call, state = 0, done = size_t{0}](auto& self, boost::system::error_code ec = {},
                                                  std::size_t = 0) mutable {
          if (state == 2) {  // back through the loop after completing at once
            self.complete(ec, done);
            return;
          }
          if (ec) {  // the wait failed: cancelled, or the socket closed
            self.complete(ec, 0);
            return;
          }
          ERR_clear_error();
          size_t n = 0;
          errno = 0;
          const int r = call(ssl_, n);
          boost::system::error_code step_ec;
          const Next next = Step(r, errno, step_ec);
          if (next == Next::kWaitRead || next == Next::kWaitWrite) {
            state = 1;
            socket_.async_wait(next == Next::kWaitRead ? boost::asio::ip::tcp::socket::wait_read
                                                       : boost::asio::ip::tcp::socket::wait_write,
                               std::move(self));
            return;
          }
          done = step_ec ? 0 : n;
          if (state == 1) {  // already resumed from the loop: complete now
            self.complete(step_ec, done);
            return;
          }
          state = 2;
          boost::asio::post(socket_.get_executor(),
                            [self = std::move(self), step_ec]() mutable { self(step_ec, 0); });
        },
        token, socket_);
  }

  boost::asio::ip::tcp::socket& socket_;
  SSL* ssl_;
  std::unique_ptr<std::array<char, kRecord>> gather_;  // made on the first gathered write
};

}  // namespace gateway
