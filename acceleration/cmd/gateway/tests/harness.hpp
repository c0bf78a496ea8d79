// Helpers shared by the gateway's loopback tests: a raw client connection, the stand-in upstream's
// echo, the request pipeline served in-process in front of it, and the fixture that starts one
// stand-in upstream per test suite.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acceleration/internal/auth/auth.hpp"
#include "config.hpp"
#include "limiter.hpp"
#include "proxy.hpp"
#include "server.hpp"
#include "tessivo/log.hpp"
#include "tessivo/text.hpp"
#include "testing/eventually.hpp"
#include "testing/gateway.hpp"
#include "testing/socket_server.hpp"

namespace gateway::harness {

using namespace std::chrono_literals;
using tessivo::auth::Principal;
using tessivo::test::Get;
using tessivo::test::Listening;
using tessivo::test::ParseRecord;
using tessivo::test::ParseRecords;
using tessivo::test::Record;

using Headers = std::vector<std::pair<std::string, std::string>>;
using StringResponse = http::response<http::string_body>;

inline constexpr const char* kClientHost = "client.example:8081";
inline constexpr std::string_view kUnauthenticated = R"({"error":"unauthenticated"})";
inline constexpr std::string_view kTooManyRequests = R"({"error":"too many requests"})";
inline constexpr std::string_view kUnavailable = R"({"error":"the router is unavailable"})";

// ---------------------------------------------------------------------------------------------
// Client side

// A client connection to 127.0.0.1. Blocking Beast calls on it cannot hang the test: after
// `limit` a watchdog shuts the socket down, which fails whatever call is waiting.
class Conn {
 public:
  explicit Conn(unsigned short port, std::chrono::seconds limit = 60s) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(tcp::no_delay(true));
    const int fd = socket_.native_handle();
    watchdog_ = std::jthread([this, fd, limit](std::stop_token stop) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, limit, [] { return false; });
      if (!stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
    });
  }

  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }

  void Write(http::request<http::string_body> req) { http::write(socket_, req); }

  StringResponse Read(bool head = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(head);
    http::read(socket_, buffer_, p);
    return p.release();
  }

  StringResponse Do(http::request<http::string_body> req) {
    const bool head = req.method() == http::verb::head;
    Write(std::move(req));
    return Read(head);
  }

  void SendRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // True when the peer has closed (or reset) the connection and nothing more is to be read.
  bool PeerClosed() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread watchdog_;  // last: stops before the socket goes
};

inline http::request<http::string_body> Request(http::verb verb, std::string target,
                                                const Headers& headers = {},
                                                std::string body = "") {
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, kClientHost);
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (!body.empty() || verb == http::verb::post) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

inline StringResponse Fetch(unsigned short port, std::string target, const Headers& headers = {}) {
  Conn conn(port);
  return conn.Do(Request(http::verb::get, std::move(target), headers));
}

using tessivo::test::Eventually;

inline std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// What the stand-in upstream's echo route saw.
struct Echo {
  std::string method;
  std::string target;
  Headers headers;  // in the order received
  uint64_t body_bytes = 0;
  std::string body_sha256;

  // Every value received under `name`, compared without regard to case.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (tessivo::EqualFoldASCII(n, name)) out.push_back(v);
    }
    return out;
  }
};

inline std::optional<Echo> ParseEcho(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("target")) return std::nullopt;
  Echo e;
  e.method = j.at("method").get<std::string>();
  e.target = j.at("target").get<std::string>();
  for (const auto& h : j.at("headers")) e.headers.emplace_back(h.at(0), h.at(1));
  e.body_bytes = j.at("body_bytes").get<uint64_t>();
  e.body_sha256 = j.at("body_sha256").get<std::string>();
  return e;
}

// The echo of a response that must be one; fails the test otherwise.
inline Echo EchoOf(const StringResponse& res) {
  auto echo = ParseEcho(res.body());
  if (!echo) {
    ADD_FAILURE() << "not an echo from the upstream: " << res.result_int() << " " << res.body();
    return {};
  }
  return *echo;
}

inline void ExpectErrorAnswer(const StringResponse& res, http::status status,
                              std::string_view body) {
  EXPECT_EQ(res.result(), status);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), body);
}

// ---------------------------------------------------------------------------------------------
// The pipeline in-process

class FixedAuthenticator final : public tessivo::auth::Authenticator {
 public:
  explicit FixedAuthenticator(std::optional<Principal> principal)
      : principal_(std::move(principal)) {}
  asio::awaitable<tessivo::Result<Principal>> Authenticate(
      tessivo::Context, const tessivo::auth::Request&) const override {
    if (!principal_) co_return tessivo::Fail(tessivo::auth::ErrUnauthenticated);
    co_return *principal_;
  }

 private:
  std::optional<Principal> principal_;
};

inline std::shared_ptr<const tessivo::auth::Authenticator> Accepting() {
  return std::make_shared<FixedAuthenticator>(Principal{"org-1", "app-1"});
}
inline std::shared_ptr<const tessivo::auth::Authenticator> Refusing() {
  return std::make_shared<FixedAuthenticator>(std::nullopt);
}
inline std::shared_ptr<const tessivo::auth::Authenticator> NoAuth() {
  return tessivo::auth::New("noauth", nullptr).value();
}

inline std::shared_ptr<limiter> Unlimited() {
  return std::make_shared<limiter>(1e9, 1'000'000'000);
}

// newProxy behind a Server on 127.0.0.1 and an ephemeral port, its records kept in memory.
class InProcessGateway {
 public:
  InProcessGateway(const std::string& upstream,
                   std::shared_ptr<const tessivo::auth::Authenticator> auth,
                   std::shared_ptr<limiter> lim = Unlimited(), ProxyOptions options = {}) {
    logger_ = std::make_shared<tessivo::log::Logger>(tessivo::log::Level::Debug,
                                                     [this](std::string_view line) {
                                                       if (line.ends_with('\n'))
                                                         line.remove_suffix(1);
                                                       std::lock_guard lock(mu_);
                                                       records_.emplace_back(line);
                                                     });
    auto url = boost::urls::parse_uri_reference(upstream);
    if (!url) throw std::runtime_error("bad upstream " + upstream);
    server_ = std::make_unique<Server>(
        ServerOptions{"127.0.0.1:0", readHeaderTimeout, idleTimeout, kMaxHeaderBytes, 2},
        newProxy(boost::urls::url(*url), std::move(auth), std::move(lim), logger_, options),
        logger_);
    thread_ = std::thread([this] {
      (void)server_->ListenAndServe();
      done_ = true;
    });
    if (!Eventually([&] { return server_->Port() != 0 || done_; }) || server_->Port() == 0) {
      (void)server_->Shutdown(std::chrono::steady_clock::now());
      thread_.join();
      throw std::runtime_error("the in-process gateway did not start listening");
    }
  }

  ~InProcessGateway() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    thread_.join();
  }

  unsigned short Port() const { return server_->Port(); }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return ParseRecords(records_);
  }

 private:
  std::shared_ptr<tessivo::log::Logger> logger_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// Sends `bytes` on a new connection (from a thread of its own, since the gateway may stop
// reading) and returns the first answer.
inline StringResponse RawExchange(unsigned short port, const std::string& bytes,
                                  bool* closed_after) {
  Conn conn(port);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(conn.Socket(), asio::buffer(bytes), ec);
  });
  StringResponse res;
  res.result(0u);  // no answer
  boost::system::error_code ec;
  http::response_parser<http::string_body> p;
  http::read(conn.Socket(), conn.Buffer(), p, ec);
  if (!ec) res = p.release();
  if (closed_after) *closed_after = !ec && conn.PeerClosed();
  ::shutdown(conn.Socket().native_handle(), SHUT_RDWR);
  writer.join();
  if (ec) ADD_FAILURE() << "no answer: " << ec.message();
  return res;
}

// ---------------------------------------------------------------------------------------------
// One standin_upstream process per test suite

// The fixture of the pipeline's tests in proxy_test.cpp and, as GatewayBinaryTest, of the
// binary's in binary_test.cpp: the upstream starts before a suite's first test and stops after
// its last.
class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new tessivo::test::Upstream(tessivo::test::StartUpstream());
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  static std::string UpstreamURL(std::string_view path_and_query = "") {
    return upstream_->URL(path_and_query);
  }

  inline static tessivo::test::Upstream* upstream_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// A router that answers as the test scripts it

// A one-shot event between threads.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // True when set, false when `timeout` passed first.
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A router that answers as the test scripts it: every connection handed to the script as a
// blocking socket on a thread of its own, for answers that no ordinary router gives on demand.
using ScriptedRouter = tessivo::test::SocketServer;

// Waits until `socket` has something to read or is closed by its peer: false when `timeout`
// passes first.
inline bool Readable(tcp::socket& socket, std::chrono::milliseconds timeout) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Reads one request from a scripted router's connection; nullopt when the connection ends.
inline std::optional<http::request<http::string_body>> ReadRequest(tcp::socket& socket,
                                                                   beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> p;
  p.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(socket, buffer, p, ec);
  if (ec) return std::nullopt;
  return p.release();
}

// Writes `bytes` on a scripted router's connection; false when the connection is gone.
inline bool Send(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
  return !ec;
}

}  // namespace gateway::harness
