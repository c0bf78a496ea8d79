// A small WebSocket server on loopback for tests, built from a session function: one connection
// at a time, each handed to the session; or every handshake answered with a fixed status.
#pragma once

#include <sys/socket.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using WebSocket = websocket::stream<tcp::socket>;

// The server owns its listener and the one thread that accepts on it and serves each connection
// in turn: the session runs on that thread and owns the WebSocket it is given, which closes when
// the session returns. Port, URL, Connections and Handshakes do not block and may be called from
// any thread. The destructor shuts the listener down and joins the thread, so it waits for a
// session under way to return.
class WsServer {
 public:
  using Session = std::function<void(WebSocket& ws, const http::request<http::string_body>& req)>;

  // Accepts every handshake and runs `session` on it.
  explicit WsServer(Session session) : session_(std::move(session)) { Start(); }
  // Answers every handshake with `status` (and any extra fields, and `body`) and closes.
  explicit WsServer(http::status status,
                    std::vector<std::pair<std::string, std::string>> fields = {},
                    std::string body = "no")
      : refuse_(status), refuse_fields_(std::move(fields)), refuse_body_(std::move(body)) {
    Start();
  }
  ~WsServer() {
    // Closing alone does not wake a blocked accept; shutting the socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  std::string URL(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(Port()) + path;
  }
  int Connections() const { return connections_; }
  std::vector<http::request<http::string_body>> Handshakes() const {
    std::lock_guard lock(mu_);
    return handshakes_;
  }

 private:
  void Start() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Loop(); });
  }

  void Loop() {
    for (;;) {
      tcp::socket sock(io_);
      beast::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      ++connections_;
      try {
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(sock, buffer, req);
        {
          std::lock_guard lock(mu_);
          handshakes_.push_back(req);
        }
        if (refuse_ != http::status::unknown) {
          http::response<http::string_body> res{refuse_, 11};
          for (const auto& [name, value] : refuse_fields_) res.set(name, value);
          res.body() = refuse_body_;
          res.prepare_payload();
          http::write(sock, res);
          continue;
        }
        WebSocket ws(std::move(sock));
        ws.accept(req);
        session_(ws, req);
      } catch (const std::exception&) {
        // the client went away; next connection
      }
    }
  }

  Session session_;
  http::status refuse_ = http::status::unknown;
  std::vector<std::pair<std::string, std::string>> refuse_fields_;
  std::string refuse_body_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<http::request<http::string_body>> handshakes_;
};

// A bare TCP listener on loopback: it records the head of every request that reaches it, as the
// bytes arrived, and closes the connection without answering. One thread of its own accepts and
// reads; URL and Heads do not block; the destructor shuts the listener down and joins it.
class RawListener {
 public:
  RawListener() {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket sock(io_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec) return;
        std::string head;
        asio::read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        std::lock_guard lock(mu_);
        heads_.push_back(head);
      }
    });
  }
  ~RawListener() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

// What a session received: each message with its kind.
struct Received {
  bool text;
  std::string payload;
};

// Reads messages until the client goes away.
inline std::vector<Received> ReadAll(WebSocket& ws) {
  std::vector<Received> got;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return got;
    got.push_back({ws.got_text(), beast::buffers_to_string(buffer.data())});
  }
}

}  // namespace tessivo::test
