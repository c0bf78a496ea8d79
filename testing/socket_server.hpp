// A TCP server on loopback built from a function that serves one connection with blocking calls.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

// A listener on a loopback address (127.0.0.1 unless told) that hands every connection it
// accepts to `serve`, as a blocking socket (TCP_NODELAY set) on a thread of its own: a peer
// scripted connection by connection.
// The server owns the listener, its accepting thread, every accepted socket and the thread that
// serves it; a socket is closed by its thread when `serve` returns, or shut down by the
// destructor, which then joins every thread. The thread that made the server calls the rest:
// nothing blocks but the destructor, which waits for every `serve` to return.
class SocketServer {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  explicit SocketServer(Serve serve, const std::string& address = "127.0.0.1")
      : acceptor_(io_, {boost::asio::ip::make_address(address), 0}), serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    accepting_ = std::thread([this] { Accept(); });
  }

  ~SocketServer() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
    accepting_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) {
        if (!c->closed) ::shutdown(c->socket.native_handle(), SHUT_RDWR);
      }
    }
    for (auto& c : conns_) c->thread.join();
  }

  unsigned short Port() const { return port_; }
  std::string URL() const {
    const auto address = acceptor_.local_endpoint().address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "http://" + host + ":" + std::to_string(port_);
  }

  // Connections accepted so far, and those among them that are closed.
  int Accepted() const { return accepted_; }
  int Closed() const { return closed_; }

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    bool closed = false;
    std::thread thread;
  };

  void Accept() {
    for (;;) {
      auto conn = std::make_unique<Connection>(io_);
      boost::system::error_code ec;
      acceptor_.accept(conn->socket, ec);
      if (ec || stopping_) return;
      conn->socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      ++accepted_;
      std::lock_guard lock(mu_);
      Connection* c = conn.get();
      c->thread = std::thread([this, c] {
        serve_(c->socket);
        std::lock_guard lock(mu_);
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->closed = true;
        ++closed_;
      });
      conns_.push_back(std::move(conn));
    }
  }

  boost::asio::io_context io_;  // for blocking calls only; never run
  boost::asio::ip::tcp::acceptor acceptor_;
  Serve serve_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0}, closed_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::thread accepting_;
};

}  // namespace tessivo::test
