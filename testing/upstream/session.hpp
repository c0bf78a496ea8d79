// The stand-in upstream's sessions: one HTTP/1.1 connection each, plain or over TLS. Session is
// a template over the stream; each kind is instantiated in a unit of its own (plain.cpp, tls.cpp),
// so that the two are compiled side by side. A session runs on the loop of the socket it owns
// (RunStandin's, one strand per connection) and owns that socket until it ends.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>

#include "tessivo/awaitable.hpp"
#include "testing/upstream/parse.hpp"
#include "testing/upstream/serve.hpp"

namespace tessivo::test::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

using tessivo::kUseTuple;
inline constexpr std::size_t kPiece = 64 * 1024;

using Request = http::request<http::buffer_body>;

// Bytes of the /bytes route: byte i is 'a' + i % 26. A piece starting at offset i is the slice
// starting at pattern[i % 26], so no piece is ever filled or copied.
char* BytePattern();

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kDigits[md[i] >> 4];
      out += kDigits[md[i] & 15];
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The echo route's answer: the request's method, target, headers and body as JSON.
std::string EchoJson(const Request& req, std::uint64_t body_bytes, const std::string& sha256);

// A status a test may ask for; 1xx would not end the exchange, so it is refused.
std::optional<unsigned> ParseStatus(std::string_view s);

// The value of query parameter `key`, or `fallback` when absent; nullopt when it is not a number.
template <class T>
std::optional<T> QueryNumber(const urls::url_view& url, std::string_view key, T fallback) {
  auto it = url.params().find(key);
  if (it == url.params().end()) return fallback;
  return ParseNumber<T>((*it).value);
}

inline bool HasNoBody(unsigned status) { return status == 204 || status == 304; }

struct Outcome {
  unsigned status;
  bool keep_alive;
};

struct BodyDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Says goodbye on a connection that is done: TCP's half close, or TLS's close_notify (without
// waiting for the client's), then closes it.
asio::awaitable<void> CloseStream(tcp::socket& socket);
asio::awaitable<void> CloseStream(TlsStream& stream);

// What a TLS connection's answers tell about it.
struct TlsInfo {
  std::string number;
  std::string sni;
  std::string client;    // the common name of the client's certificate, if it sent one
  bool resumed = false;  // the handshake resumed an earlier session
};

template <class Stream>
class Session {
 public:
  explicit Session(Stream socket, std::optional<TlsInfo> tls = std::nullopt)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  asio::awaitable<void> Run() {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(256 * 1024);
      parser_->body_limit(boost::none);
      auto [ec, _] = co_await http::async_read_header(socket_, buffer_, *parser_, kUseTuple);
      if (ec) break;  // the client closed, or sent something that is not HTTP
      Request& req = parser_->get();
      Outcome outcome = co_await Handle(req);
      if (g_verbose) {
        std::fprintf(stderr, "%.*s %.*s -> %u\n", static_cast<int>(req.method_string().size()),
                     req.method_string().data(), static_cast<int>(req.target().size()),
                     req.target().data(), outcome.status);
      }
      if (!outcome.keep_alive) break;
    }
    co_await CloseStream(socket_);
  }

 private:
  asio::awaitable<Outcome> Handle(Request& req) {
    auto url = urls::parse_origin_form(req.target());
    if (!url) co_return co_await Echo(req, 0);
    std::string_view path = url->encoded_path();
    // "/health" is the one path the gateway forwards without credentials, so a benchmark with no
    // key store reaches the other routes through it: /health?route=/bytes&n=1024.
    std::string routed;
    if (auto it = url->params().find("route"); path == "/health" && it != url->params().end()) {
      routed = (*it).value;
      path = routed;
    }

    if (path == "/health" || path == "/ok") {  // /ok: the cheapest answer behind a key
      co_await ConsumeBody(false);
      co_return co_await SendText(req, 200, "ok");
    }
    if (path.starts_with("/status/")) {
      auto status = ParseStatus(path.substr(8));
      co_await ConsumeBody(false);
      if (!status) co_return co_await SendText(req, 400, "bad status");
      co_return co_await SendText(req, *status, "status " + std::to_string(*status));
    }
    if (path == "/sse") {
      auto n = QueryNumber<std::uint64_t>(*url, "n", 3);
      auto interval_ms = QueryNumber<std::uint64_t>(*url, "interval_ms", 200);
      co_await ConsumeBody(false);
      if (!n || !interval_ms) co_return co_await SendText(req, 400, "bad n or interval_ms");
      co_return co_await SendEvents(req, *n, std::chrono::milliseconds(*interval_ms));
    }
    if (path == "/bytes") {
      auto n = QueryNumber<std::uint64_t>(*url, "n", 0);
      auto chunked = QueryNumber<int>(*url, "chunked", 0);
      co_await ConsumeBody(false);
      if (!n || !chunked) co_return co_await SendText(req, 400, "bad n or chunked");
      co_return co_await SendBytes(req, *n, *chunked != 0);
    }
    if (path == "/slow") {
      auto ms = QueryNumber<std::uint64_t>(*url, "ms", 0);
      if (!ms) {
        co_await ConsumeBody(false);
        co_return co_await SendText(req, 400, "bad ms");
      }
      co_return co_await Echo(req, *ms);
    }
    if (path == "/ws") {
      if (websocket::is_upgrade(req)) {
        co_await EchoWebSocket(req);
        co_return Outcome{101, false};
      }
      co_await ConsumeBody(false);
      co_return co_await SendText(req, 400, "websocket upgrade required");
    }
    co_return co_await Echo(req, 0);
  }

  // Reads the request body to its end in pieces, so that the next request can be read.
  asio::awaitable<BodyDigest> ConsumeBody(bool hash) {
    BodyDigest digest;
    auto& parser = *parser_;
    if (parser.is_done()) {
      if (hash) digest.sha256 = Sha256().Hex();
      co_return digest;
    }
    const Request& req = parser.get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      co_await http::async_write(socket_, go_on, asio::use_awaitable);
    }
    if (piece_.empty()) piece_.resize(kPiece);
    Sha256 sha;
    while (!parser.is_done()) {
      parser.get().body().data = piece_.data();
      parser.get().body().size = piece_.size();
      auto [ec, _] = co_await http::async_read(socket_, buffer_, parser, kUseTuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
      std::size_t got = piece_.size() - parser.get().body().size;
      digest.bytes += got;
      if (hash) sha.Update(piece_.data(), got);
    }
    if (hash) digest.sha256 = sha.Hex();
    co_return digest;
  }

  asio::awaitable<Outcome> Echo(Request& req, std::uint64_t delay_ms) {
    BodyDigest digest = co_await ConsumeBody(true);
    if (delay_ms > 0) {
      asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(delay_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    unsigned status = 200;
    if (auto wanted = req["X-Echo-Status"]; !wanted.empty()) {
      auto parsed = ParseStatus(wanted);
      if (!parsed) co_return co_await SendText(req, 400, "bad X-Echo-Status");
      status = *parsed;
    }
    std::string body = EchoJson(req, digest.bytes, digest.sha256);
    co_return co_await Send(req, status, "application/json", std::move(body));
  }

  asio::awaitable<Outcome> SendText(const Request& req, unsigned status, std::string text) {
    return Send(req, status, "text/plain", std::move(text));
  }

  asio::awaitable<Outcome> Send(const Request& req, unsigned status, std::string_view type,
                                std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    Tag(res);
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    if (HasNoBody(status)) {
      res.erase(http::field::content_type);
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(socket_, sr, asio::use_awaitable);
    } else {
      co_await http::async_write(socket_, res, asio::use_awaitable);
    }
    co_return Outcome{status, res.keep_alive()};
  }

  template <class Body>
  void Tag(http::response<Body>& res) const {
    if (!tls_) return;
    res.set("X-Tls-Connection", tls_->number);
    res.set("X-Tls-Sni", tls_->sni);
    res.set("X-Tls-Resumed", tls_->resumed ? "1" : "0");
    if (!tls_->client.empty()) res.set("X-Tls-Client", tls_->client);
  }

  // A response without a known length: chunked for HTTP/1.1, ended by closing for HTTP/1.0.
  static void SetUnknownLength(http::response<http::buffer_body>& res) {
    if (res.version() >= 11) {
      res.chunked(true);
    } else {
      res.keep_alive(false);
    }
  }

  asio::awaitable<Outcome> SendBytes(const Request& req, std::uint64_t n, bool chunked) {
    http::response<http::buffer_body> res{http::status::ok, req.version()};
    Tag(res);
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(req.keep_alive());
    if (chunked) {
      SetUnknownLength(res);
    } else {
      res.content_length(n);
    }
    res.body().data = nullptr;
    res.body().more = true;
    http::response_serializer<http::buffer_body> sr{res};
    if (req.method() == http::verb::head) {
      co_await http::async_write_header(socket_, sr, asio::use_awaitable);
      co_return Outcome{200, res.keep_alive()};
    }
    std::uint64_t sent = 0;
    do {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, n - sent));
      res.body().data = len > 0 ? BytePattern() + sent % 26 : nullptr;
      res.body().size = len;
      sent += len;
      res.body().more = sent < n;
      auto [ec, _] = co_await http::async_write(socket_, sr, kUseTuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    } while (sent < n);
    co_return Outcome{200, res.keep_alive()};
  }

  // Server-sent events, one chunk per event: the first at once, the next after each interval.
  asio::awaitable<Outcome> SendEvents(const Request& req, std::uint64_t n,
                                      std::chrono::milliseconds interval) {
    http::response<http::buffer_body> res{http::status::ok, req.version()};
    Tag(res);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    SetUnknownLength(res);
    res.body().data = nullptr;
    res.body().more = n > 0;
    http::response_serializer<http::buffer_body> sr{res};
    co_await http::async_write_header(socket_, sr, asio::use_awaitable);
    if (req.method() == http::verb::head) co_return Outcome{200, res.keep_alive()};

    asio::steady_timer timer(socket_.get_executor());
    std::string event;
    for (std::uint64_t k = 1; k <= n; ++k) {
      if (k > 1) {
        timer.expires_after(interval);
        co_await timer.async_wait(asio::use_awaitable);
      }
      event = "data: event " + std::to_string(k) + "\n\n";
      res.body().data = event.data();
      res.body().size = event.size();
      res.body().more = k < n;
      auto [ec, _] = co_await http::async_write(socket_, sr, kUseTuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    }
    if (n == 0) co_await http::async_write(socket_, sr, asio::use_awaitable);
    co_return Outcome{200, res.keep_alive()};
  }

  asio::awaitable<void> EchoWebSocket(const Request& req) {
    websocket::stream<Stream> ws{std::move(socket_)};
    ws.auto_fragment(false);  // one frame per message keeps test clients simple
    ws.set_option(
        websocket::stream_base::decorator([this](websocket::response_type& res) { Tag(res); }));
    co_await ws.async_accept(req, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, _] = co_await ws.async_read(buffer, kUseTuple);
      if (ec) co_return;  // a close frame (answered by Beast) or a broken connection
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
      buffer.consume(buffer.size());
    }
  }

  Stream socket_;
  std::optional<TlsInfo> tls_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::vector<char> piece_;
};

template <class Stream>
asio::awaitable<void> Serve(Stream socket, std::optional<TlsInfo> tls = std::nullopt) {
  Session<Stream> session{std::move(socket), std::move(tls)};
  try {
    co_await session.Run();
  } catch (const std::exception& e) {
    if (g_verbose) std::fprintf(stderr, "connection ended: %s\n", e.what());
  }
}

}  // namespace tessivo::test::upstream
