// standin_upstream: an HTTP/1.1 server that the gateway's integration tests and benchmarks put
// behind the gateway. It is a test peer, not a product: it echoes what it received, answers chosen
// statuses, streams large and slow bodies, and echoes WebSocket messages.
//
//   standin_upstream [--addr HOST:PORT] [--threads N] [--tls-cert PEM --tls-key PEM
//                    [--tls-client-ca PEM]] [--verbose]
//
// After binding it prints one line, "listening HOST:PORT", with the real port. With a certificate
// (its chain after it in the file) and its key it speaks TLS only; its answers tell about the
// connection in X-Tls-Connection (its number, counted from 1) and X-Tls-Sni (the name the client
// asked for, empty when none), and with --verbose a failed handshake prints "tls handshake
// failed: REASON". With --tls-client-ca it asks every client for a certificate and accepts only
// one issued by that authority; its answers then carry the certificate's common name in
// X-Tls-Client.
//
// Routes: /health, /status/NNN, /sse?n=&interval_ms=, /bytes?n=[&chunked=1], /slow?ms=, /ws
// (WebSocket echo); anything else is echoed back as JSON describing the request and its body.
// /health?route=PATH answers as PATH would.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>

#include "testing/standin_server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;

bool g_verbose = false;

using Request = http::request<http::buffer_body>;

// Bytes of the /bytes route: byte i is 'a' + i % 26. A piece starting at offset i is the slice
// starting at pattern[i % 26], so no piece is ever filled or copied.
char* byte_pattern() {
  static std::array<char, kPiece + 26> pattern = [] {
    std::array<char, kPiece + 26> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
  }();
  return pattern.data();
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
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

// Bytes outside printable ASCII are written as \u00XX, one escape per byte, so a test can get the
// exact octets back by reading each code point as a byte.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string echo_json(const Request& req, std::uint64_t body_bytes, const std::string& sha256) {
  std::string j;
  j.reserve(256);
  j += "{\"method\":";
  append_json_string(j, req.method_string());
  j += ",\"target\":";
  append_json_string(j, req.target());
  j += ",\"headers\":[";
  bool first = true;
  for (const auto& field : req) {
    if (!first) j += ',';
    first = false;
    j += '[';
    append_json_string(j, field.name_string());
    j += ',';
    append_json_string(j, field.value());
    j += ']';
  }
  j += "],\"body_bytes\":";
  j += std::to_string(body_bytes);
  j += ",\"body_sha256\":\"";
  j += sha256;
  j += "\"}";
  return j;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A status a test may ask for; 1xx would not end the exchange, so it is refused.
std::optional<unsigned> parse_status(std::string_view s) {
  auto v = parse_number<unsigned>(s);
  if (!v || s.size() != 3 || *v < 200) return std::nullopt;
  return v;
}

// The value of query parameter `key`, or `fallback` when absent; nullopt when it is not a number.
template <class T>
std::optional<T> query_number(const urls::url_view& url, std::string_view key, T fallback) {
  auto it = url.params().find(key);
  if (it == url.params().end()) return fallback;
  return parse_number<T>((*it).value);
}

bool has_no_body(unsigned status) { return status == 204 || status == 304; }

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
asio::awaitable<void> close_stream(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
  co_return;
}

asio::awaitable<void> close_stream(TlsStream& stream) {
  if (stream.native_handle() == nullptr) co_return;  // handed over (to a WebSocket)
  SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
  co_await stream.async_shutdown(use_tuple);
  beast::error_code ignored;
  stream.next_layer().close(ignored);
}

// What a TLS connection's answers tell about it.
struct TlsInfo {
  std::string number;
  std::string sni;
  std::string client;  // the common name of the client's certificate, if it sent one
};

template <class Stream>
class Session {
 public:
  explicit Session(Stream socket, std::optional<TlsInfo> tls = std::nullopt)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  asio::awaitable<void> run() {
    for (;;) {
      parser_.emplace();
      parser_->header_limit(256 * 1024);
      parser_->body_limit(boost::none);
      auto [ec, _] = co_await http::async_read_header(socket_, buffer_, *parser_, use_tuple);
      if (ec) break;  // the client closed, or sent something that is not HTTP
      Request& req = parser_->get();
      Outcome outcome = co_await handle(req);
      if (g_verbose) {
        std::fprintf(stderr, "%.*s %.*s -> %u\n", static_cast<int>(req.method_string().size()),
                     req.method_string().data(), static_cast<int>(req.target().size()),
                     req.target().data(), outcome.status);
      }
      if (!outcome.keep_alive) break;
    }
    co_await close_stream(socket_);
  }

 private:
  asio::awaitable<Outcome> handle(Request& req) {
    auto url = urls::parse_origin_form(req.target());
    if (!url) co_return co_await echo(req, 0);
    std::string_view path = url->encoded_path();
    // "/health" is the one path the gateway forwards without credentials, so a benchmark with no
    // key store reaches the other routes through it: /health?route=/bytes&n=1024.
    std::string routed;
    if (auto it = url->params().find("route"); path == "/health" && it != url->params().end()) {
      routed = (*it).value;
      path = routed;
    }

    if (path == "/health" || path == "/ok") {  // /ok: the cheapest answer behind a key
      co_await consume_body(false);
      co_return co_await send_text(req, 200, "ok");
    }
    if (path.starts_with("/status/")) {
      auto status = parse_status(path.substr(8));
      co_await consume_body(false);
      if (!status) co_return co_await send_text(req, 400, "bad status");
      co_return co_await send_text(req, *status, "status " + std::to_string(*status));
    }
    if (path == "/sse") {
      auto n = query_number<std::uint64_t>(*url, "n", 3);
      auto interval_ms = query_number<std::uint64_t>(*url, "interval_ms", 200);
      co_await consume_body(false);
      if (!n || !interval_ms) co_return co_await send_text(req, 400, "bad n or interval_ms");
      co_return co_await send_events(req, *n, std::chrono::milliseconds(*interval_ms));
    }
    if (path == "/bytes") {
      auto n = query_number<std::uint64_t>(*url, "n", 0);
      auto chunked = query_number<int>(*url, "chunked", 0);
      co_await consume_body(false);
      if (!n || !chunked) co_return co_await send_text(req, 400, "bad n or chunked");
      co_return co_await send_bytes(req, *n, *chunked != 0);
    }
    if (path == "/slow") {
      auto ms = query_number<std::uint64_t>(*url, "ms", 0);
      if (!ms) {
        co_await consume_body(false);
        co_return co_await send_text(req, 400, "bad ms");
      }
      co_return co_await echo(req, *ms);
    }
    if (path == "/ws") {
      if (websocket::is_upgrade(req)) {
        co_await echo_websocket(req);
        co_return Outcome{101, false};
      }
      co_await consume_body(false);
      co_return co_await send_text(req, 400, "websocket upgrade required");
    }
    co_return co_await echo(req, 0);
  }

  // Reads the request body to its end in pieces, so that the next request can be read.
  asio::awaitable<BodyDigest> consume_body(bool hash) {
    BodyDigest digest;
    auto& parser = *parser_;
    if (parser.is_done()) {
      if (hash) digest.sha256 = Sha256().hex();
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
      auto [ec, _] = co_await http::async_read(socket_, buffer_, parser, use_tuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
      std::size_t got = piece_.size() - parser.get().body().size;
      digest.bytes += got;
      if (hash) sha.update(piece_.data(), got);
    }
    if (hash) digest.sha256 = sha.hex();
    co_return digest;
  }

  asio::awaitable<Outcome> echo(Request& req, std::uint64_t delay_ms) {
    BodyDigest digest = co_await consume_body(true);
    if (delay_ms > 0) {
      asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(delay_ms));
      co_await timer.async_wait(asio::use_awaitable);
    }
    unsigned status = 200;
    if (auto wanted = req["X-Echo-Status"]; !wanted.empty()) {
      auto parsed = parse_status(wanted);
      if (!parsed) co_return co_await send_text(req, 400, "bad X-Echo-Status");
      status = *parsed;
    }
    std::string body = echo_json(req, digest.bytes, digest.sha256);
    co_return co_await send(req, status, "application/json", std::move(body));
  }

  asio::awaitable<Outcome> send_text(const Request& req, unsigned status, std::string text) {
    return send(req, status, "text/plain", std::move(text));
  }

  asio::awaitable<Outcome> send(const Request& req, unsigned status, std::string_view type,
                                std::string body) {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    tag(res);
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    if (has_no_body(status)) {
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
  void tag(http::response<Body>& res) const {
    if (!tls_) return;
    res.set("X-Tls-Connection", tls_->number);
    res.set("X-Tls-Sni", tls_->sni);
    if (!tls_->client.empty()) res.set("X-Tls-Client", tls_->client);
  }

  // A response without a known length: chunked for HTTP/1.1, ended by closing for HTTP/1.0.
  static void set_unknown_length(http::response<http::buffer_body>& res) {
    if (res.version() >= 11) {
      res.chunked(true);
    } else {
      res.keep_alive(false);
    }
  }

  asio::awaitable<Outcome> send_bytes(const Request& req, std::uint64_t n, bool chunked) {
    http::response<http::buffer_body> res{http::status::ok, req.version()};
    tag(res);
    res.set(http::field::content_type, "application/octet-stream");
    res.keep_alive(req.keep_alive());
    if (chunked) {
      set_unknown_length(res);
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
      res.body().data = len > 0 ? byte_pattern() + sent % 26 : nullptr;
      res.body().size = len;
      sent += len;
      res.body().more = sent < n;
      auto [ec, _] = co_await http::async_write(socket_, sr, use_tuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    } while (sent < n);
    co_return Outcome{200, res.keep_alive()};
  }

  // Server-sent events, one chunk per event: the first at once, the next after each interval.
  asio::awaitable<Outcome> send_events(const Request& req, std::uint64_t n,
                                       std::chrono::milliseconds interval) {
    http::response<http::buffer_body> res{http::status::ok, req.version()};
    tag(res);
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    set_unknown_length(res);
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
      auto [ec, _] = co_await http::async_write(socket_, sr, use_tuple);
      if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
    }
    if (n == 0) co_await http::async_write(socket_, sr, asio::use_awaitable);
    co_return Outcome{200, res.keep_alive()};
  }

  asio::awaitable<void> echo_websocket(const Request& req) {
    websocket::stream<Stream> ws{std::move(socket_)};
    ws.auto_fragment(false);  // one frame per message keeps test clients simple
    ws.set_option(
        websocket::stream_base::decorator([this](websocket::response_type& res) { tag(res); }));
    co_await ws.async_accept(req, asio::use_awaitable);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, _] = co_await ws.async_read(buffer, use_tuple);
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
asio::awaitable<void> serve(Stream socket, std::optional<TlsInfo> tls = std::nullopt) {
  Session<Stream> session{std::move(socket), std::move(tls)};
  try {
    co_await session.run();
  } catch (const std::exception& e) {
    if (g_verbose) std::fprintf(stderr, "connection ended: %s\n", e.what());
  }
}

std::atomic<std::uint64_t> g_tls_connections{0};

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& context) {
  TlsStream stream{std::move(socket), context};
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    const char* reason = ec.category() == asio::error::get_ssl_category()
                             ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             : nullptr;
    if (g_verbose) {
      std::fprintf(stderr, "tls handshake failed: %s\n", reason ? reason : ec.message().c_str());
    }
    co_return;
  }
  const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  TlsInfo info{std::to_string(++g_tls_connections), sni ? sni : "", ""};
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    info.client = name;
    X509_free(peer);
  }
  co_await serve(std::move(stream), std::move(info));
}

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  unsigned threads = 2;
  bool verbose = false;
  std::string tls_cert, tls_key, tls_client_ca;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if ((arg == "--addr" || arg == "--threads" || arg == "--tls-cert" ||
                arg == "--tls-key" || arg == "--tls-client-ca") &&
               i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "--verbose") {
      opts.verbose = true;
    } else if (arg == "--addr") {
      auto colon = value.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      auto port = parse_number<unsigned short>(value.substr(colon + 1));
      if (!port) return std::nullopt;
      opts.port = *port;
      std::string_view host = value.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      opts.host = host.empty() ? "0.0.0.0" : std::string(host);
    } else if (arg == "--tls-cert") {
      opts.tls_cert = value;
    } else if (arg == "--tls-key") {
      opts.tls_key = value;
    } else if (arg == "--tls-client-ca") {
      opts.tls_client_ca = value;
    } else if (arg == "--threads") {
      auto threads = parse_number<unsigned>(value);
      if (!threads || *threads == 0) return std::nullopt;
      opts.threads = *threads;
    } else {
      return std::nullopt;
    }
  }
  if (opts.tls_cert.empty() != opts.tls_key.empty()) return std::nullopt;
  if (!opts.tls_client_ca.empty() && opts.tls_cert.empty()) return std::nullopt;
  return opts;
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse_options(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: standin_upstream [--addr HOST:PORT] [--threads N] "
                 "[--tls-cert PEM --tls-key PEM [--tls-client-ca PEM]] [--verbose]\n");
    return 2;
  }
  g_verbose = opts->verbose;

  const tessivo::test::StandinListen listen{"standin_upstream", opts->host, opts->port,
                                            opts->threads, /*no_delay=*/true};
  if (opts->tls_cert.empty()) {
    return tessivo::test::RunStandin(listen,
                                     [](tcp::socket socket) { return serve(std::move(socket)); });
  }
  asio::ssl::context context{asio::ssl::context::tls_server};
  try {
    context.use_certificate_chain_file(opts->tls_cert);
    context.use_private_key_file(opts->tls_key, asio::ssl::context::pem);
    if (!opts->tls_client_ca.empty()) {
      context.load_verify_file(opts->tls_client_ca);
      context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin_upstream: %s, %s: %s\n", opts->tls_cert.c_str(),
                 opts->tls_key.c_str(), e.what());
    return 1;
  }
  return tessivo::test::RunStandin(
      listen, [&context](tcp::socket socket) { return serve_tls(std::move(socket), context); });
}
