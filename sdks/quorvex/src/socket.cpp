// Each socket runs its network work on the event loop of its Runtime (the Client's, shared by
// every socket made from it); callers block on the outcome. This keeps each connection's
// operations on a single thread, where Beast allows one read and one write in flight at once,
// while the blocking calls the library offers stay simple.
//
// The descriptor belongs to the loop: only the loop shuts it down and closes it. Beast closes it
// there by itself once the router has ended the session, and the kernel may then hand the same
// number to another connection; so Close never acts on a saved number from the caller's thread.
// It asks the loop, which closes the connection only if it is still open, exactly once.
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <future>
#include <stop_token>
#include <thread>

#include "proxy.hpp"
#include "runtime.hpp"
#include "quorvex/socket.hpp"
#include "tessivo/text.hpp"

namespace quorvex {

namespace {
constinit tessivo::Error::Sentinel kSocketClosed("quorvex: the socket is not open");
}  // namespace
constinit const tessivo::Error ErrSocketClosed(kSocketClosed);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tessivo::Error;

Error FromCode(std::string_view what, const beast::error_code& ec) {
  return Error(std::string(what) + ec.message());
}

std::string StatusLine(const websocket::response_type& res) {
  return std::to_string(res.result_int()) + " " + std::string(res.reason());
}

// The authorities `tls` names (in place of the system's store when it names any) and its client
// certificate, in the context that the connection's TLS stream is made with.
tessivo::Status Trust(ssl::context& context, const acceleration::HttpClientOptions& tls) {
  beast::error_code ec;
  auto failed = [&](std::string_view what, const std::string& path) {
    return tessivo::Fail(Error("tls: " + std::string(what) + " " + tessivo::Quote(path) + ": " +
                               ec.message()));
  };
  if (tls.CAFile.empty() && tls.CADir.empty()) {
    context.set_default_verify_paths(ec);
    if (ec) return tessivo::Fail(FromCode("tls: the system's authorities: ", ec));
  }
  if (!tls.CAFile.empty() && context.load_verify_file(tls.CAFile, ec)) {
    return failed("CA file", tls.CAFile);
  }
  if (!tls.CADir.empty() && context.add_verify_path(tls.CADir, ec)) {
    return failed("CA directory", tls.CADir);
  }
  if (!tls.CertFile.empty()) {
    const std::string& key = tls.KeyFile.empty() ? tls.CertFile : tls.KeyFile;
    if (context.use_certificate_chain_file(tls.CertFile, ec)) {
      return failed("client certificate", tls.CertFile);
    }
    // Without a callback OpenSSL would prompt on the terminal, from the loop, for the pass phrase
    // of an encrypted key; the client checked the key when it was made, but the file may have
    // changed since. This one gives none, and notes that it was asked.
    auto asked = std::make_shared<bool>(false);
    context.set_password_callback(
        [asked](std::size_t, ssl::context::password_purpose) {
          *asked = true;
          return std::string();
        },
        ec);
    if (ec) return failed("client key", key);
    if (context.use_private_key_file(key, ssl::context::pem, ec)) {
      if (*asked) {
        return tessivo::Fail(Error("tls: client key " + tessivo::Quote(key) +
                                   " is encrypted; give an unencrypted key"));
      }
      return failed("client key", key);
    }
  }
  return {};
}

// The URL of the same place for a cookie jar: ws as http, wss as https.
std::string CookieURL(const boost::urls::url_view& u) {
  boost::urls::url copy(u);
  copy.set_scheme(u.scheme() == "wss" ? "https" : "http");
  return std::string(copy.buffer());
}

}  // namespace

// One dialled WebSocket connection. Everything it does runs on the loop of the Socket's Runtime;
// the Socket that holds it only posts work there and waits for the outcome. Its I/O objects are
// made on the caller's thread, before any work is posted, and destroyed wherever the last
// reference goes once that work has finished; by then the descriptor is closed.
class Socket::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Plain = websocket::stream<tcp::socket>;
  using Secure = websocket::stream<ssl::stream<tcp::socket>>;

  explicit Connection(asio::io_context& loop) : loop_(loop), resolver_(loop), ws_(std::make_unique<Plain>(loop)) {}

  // Dials `target` and performs the opening handshake; when the router answers the handshake
  // with anything but a switch of protocols, `refused` holds the answer's status line.
  asio::awaitable<tessivo::Status> Dial(boost::urls::url_view target, const Header& headers,
                                        const Dialer& dialer, std::optional<std::string>& refused);

  // Ends the dial if it is still in progress, from the loop.
  void Abort(const Error& why) {
    if (!dialling_ || abort_reason_) return;
    abort_reason_ = why;
    resolver_.cancel();
    beast::error_code ignored;
    Lowest().close(ignored);
  }

  asio::awaitable<tessivo::Status> Write(bool text, asio::const_buffer data) {
    auto self = shared_from_this();
    beast::error_code ec;
    std::visit(
        [&](auto& ws) { ws->text(text); }, ws_);
    co_await std::visit(
        [&](auto& ws) { return ws->async_write(data, asio::redirect_error(asio::use_awaitable, ec)); },
        ws_);
    if (ec) co_return tessivo::Fail(WriteError(ec));
    co_return tessivo::Status{};
  }

  // The next data message: text (true) or binary, its payload.
  asio::awaitable<tessivo::Result<std::pair<bool, std::string>>> ReadMessage() {
    auto self = shared_from_this();
    beast::error_code ec;
    beast::flat_buffer buffer;
    co_await std::visit(
        [&](auto& ws) { return ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec)); },
        ws_);
    if (ec) co_return tessivo::Fail(ReadError(ec));
    const bool text = std::visit([](auto& ws) { return ws->got_text(); }, ws_);
    co_return std::pair<bool, std::string>{text, beast::buffers_to_string(buffer.data())};
  }

  // Drops the connection at once, on the loop: every operation in flight fails. A connection
  // that Beast has already closed (the router ended it) is left alone: its old descriptor
  // number may belong to another connection by now.
  beast::error_code Drop() {
    tcp::socket& sock = Lowest();
    if (!sock.is_open()) return {};
    beast::error_code ec;
    if (::shutdown(sock.native_handle(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
      ec.assign(errno, beast::system_category());
    }
    beast::error_code closed;
    sock.close(closed);
    return ec ? ec : closed;
  }

  // Releases the descriptor, on the loop.
  void Release() {
    beast::error_code ignored;
    Lowest().close(ignored);
  }

 private:
  tcp::socket& Lowest() {
    return std::visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(*ws); }, ws_);
  }

  Error ReadError(const beast::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto reason = std::visit([](auto& ws) { return ws->reason(); }, ws_);
      std::string message = "websocket: close " + std::to_string(reason.code);
      if (!reason.reason.empty()) message += ": " + std::string(reason.reason.c_str());
      return Error(message);
    }
    return FromCode("websocket: read: ", Lost(ec));
  }
  static Error WriteError(const beast::error_code& ec) { return FromCode("websocket: write: ", Lost(ec)); }

  // Beast reports an operation on a connection that has already failed or been closed as
  // cancelled; say what happened instead.
  static beast::error_code Lost(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return asio::error::not_connected;
    }
    return ec;
  }

  asio::io_context& loop_;
  tcp::resolver resolver_;
  std::unique_ptr<ssl::context> tls_;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  std::optional<Error> abort_reason_;

 public:
  bool dialling_ = true;  // on the loop only
};

asio::awaitable<tessivo::Status> Socket::Connection::Dial(
    boost::urls::url_view target, const Header& headers, const Dialer& dialer,
    std::optional<std::string>& refused) {
  auto self = shared_from_this();
  const bool secure = target.scheme() == "wss";
  const std::string host = target.host_address();
  const std::string port = target.has_port() ? std::string(target.port()) : (secure ? "443" : "80");
  beast::error_code ec;
  // Abort may run on the loop between any two steps, or before the first: each step that
  // completes checks for it, so an aborted dial never goes on to the next one.
  auto failed = [&](std::string what) -> tessivo::Status {
    if (abort_reason_) return tessivo::Fail(*abort_reason_);
    return tessivo::Fail(FromCode(what, ec));
  };
  if (abort_reason_) co_return tessivo::Fail(*abort_reason_);

  if (secure) {
    tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (auto st = Trust(*tls_, dialer.tls); !st) co_return st;
    tls_->set_verify_mode(ssl::verify_peer);
    ws_ = std::make_unique<Secure>(loop_, *tls_);
  }
  tcp::socket& sock = Lowest();

  auto proxy = detail::ProxyFor(secure, host, port);
  if (!proxy) co_return tessivo::Fail(proxy.error());
  const std::string& dial_host = *proxy ? (*proxy)->host : host;
  const std::string& dial_port = *proxy ? (*proxy)->port : port;
  const std::string dial_addr = dial_host + ":" + dial_port;

  const auto endpoints = co_await resolver_.async_resolve(
      dial_host, dial_port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || abort_reason_) co_return failed("dial tcp: lookup " + dial_host + ": ");
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || abort_reason_) co_return failed("dial tcp " + dial_addr + ": connect: ");
  sock.set_option(tcp::no_delay(true), ec);

  if (*proxy) {
    // A tunnel to the router through the proxy.
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!(*proxy)->authorization.empty()) {
      connect.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    co_await http::async_write(sock, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort_reason_) co_return failed("proxy " + dial_addr + ": ");
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a tunnel's answer has no body to wait for
    co_await http::async_read_header(sock, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort_reason_) co_return failed("proxy " + dial_addr + ": ");
    if (parser.get().result() != http::status::ok) {
      co_return tessivo::Fail("proxy " + dial_addr + " refused the tunnel: " +
                              std::to_string(parser.get().result_int()) + " " +
                              std::string(parser.get().reason()));
    }
  }

  if (auto* ws = std::get_if<std::unique_ptr<Secure>>(&ws_)) {
    auto& stream = (*ws)->next_layer();
    boost::system::error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (not_an_address) {
      // A name: send it for SNI.
      if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        co_return tessivo::Fail("tls: cannot set the server name " + host);
      }
    }
    stream.set_verify_callback(ssl::host_name_verification(host));
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort_reason_) co_return failed("tls: ");
  }

  std::string cookie;
  const std::string cookie_url = CookieURL(target);
  if (dialer.jar) cookie = dialer.jar->Cookies(cookie_url);
  const std::string host_field = std::string(target.encoded_host_and_port());
  std::string path = std::string(target.encoded_path());
  if (path.empty()) path = "/";
  if (target.has_query()) path += "?" + std::string(target.encoded_query());

  co_return co_await std::visit(
      [&](auto& ws) -> asio::awaitable<tessivo::Status> {
        ws->auto_fragment(false);
        ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
          for (const auto& [name, values] : headers) {
            for (const auto& value : values) req.insert(name, value);
          }
          if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
        websocket::response_type res;
        co_await ws->async_handshake(res, host_field, path,
                                     asio::redirect_error(asio::use_awaitable, ec));
        const bool answered = !ec || ec == websocket::error::upgrade_declined;
        if (dialer.jar && answered) {
          std::vector<std::string> set;
          for (auto [it, end] = res.equal_range(http::field::set_cookie); it != end; ++it) {
            set.emplace_back(it->value());
          }
          if (!set.empty()) dialer.jar->SetCookies(cookie_url, set);
        }
        if (abort_reason_) co_return tessivo::Fail(*abort_reason_);
        if (ec == websocket::error::upgrade_declined) {
          refused = StatusLine(res);
          co_return tessivo::Fail("websocket: bad handshake");
        }
        if (ec) co_return failed("websocket: handshake: ");
        co_return tessivo::Status{};
      },
      ws_);
}

Socket::Socket(std::shared_ptr<detail::Runtime> runtime, std::string url, Header headers,
               Dialer dialer, std::shared_ptr<tessivo::log::Logger> logger)
    : runtime_(std::move(runtime)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      dialer_(std::move(dialer)),
      logger_(std::move(logger)) {}

Socket::~Socket() { (void)Close(); }

std::shared_ptr<Socket::Connection> Socket::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

bool Socket::IsOpen() const { return connection() != nullptr; }

tessivo::Status Socket::Open(const tessivo::Context& ctx) {
  const std::string dialling = "quorvex: dialling " + tessivo::RedactURL(url_);
  // A context that has already ended dials nothing: its cancellation would only reach a dial
  // that has not started yet, which then has nothing to abort.
  if (ctx.stop.stop_requested()) {
    return tessivo::Fail(Error::Wrap(dialling, acceleration::ErrCanceled));
  }
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) {
    return tessivo::Fail(Error::Wrap(dialling, acceleration::ErrDeadlineExceeded));
  }
  const auto parsed = boost::urls::parse_uri(url_);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss") ||
      parsed->host().empty()) {
    return tessivo::Fail(Error::Wrap(dialling, Error("malformed ws or wss URL")));
  }
  // A value with CR or LF would add lines of its own to the handshake; refused as the REST
  // client refuses it, before anything is dialled.
  for (const auto& [name, values] : headers_) {
    for (const auto& value : values) {
      if (auto st = acceleration::CheckHeaderField(name, value); !st) {
        return tessivo::Fail(Error::Wrap(dialling, st.error()));
      }
    }
  }
  if (!dialer_.files) return tessivo::Fail(Error::Wrap(dialling, dialer_.files.error()));
  const boost::urls::url target(*parsed);

  auto conn = std::make_shared<Connection>(runtime_->Loop());
  std::optional<std::string> refused;

  // The dial ends at the earlier of the handshake time-out and the context's deadline, or when
  // the context is cancelled.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      dialer_.handshake_timeout);
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  const auto loop = runtime_->Executor();
  std::stop_callback on_cancel(ctx.stop, [conn, loop] {
    asio::post(loop, [conn] { conn->Abort(acceleration::ErrCanceled); });
  });

  // The timer lives on the loop, in the dial's frame: made, cancelled and destroyed there.
  auto dialled = runtime_->Run([](std::shared_ptr<Connection> conn, boost::urls::url target,
                                  const Header& headers, const Dialer& dialer,
                                  std::optional<std::string>& refused,
                                  std::chrono::steady_clock::time_point deadline)
                                   -> asio::awaitable<tessivo::Status> {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([conn](const beast::error_code& ec) {
      if (!ec) conn->Abort(acceleration::ErrDeadlineExceeded);
    });
    auto status = co_await conn->Dial(target, headers, dialer, refused);
    conn->dialling_ = false;
    timer.cancel();
    if (!status) conn->Release();
    co_return status;
  }(conn, target, headers_, dialer_, refused, deadline));

  if (!dialled) {
    if (refused) {
      return tessivo::Fail(
          Error::Wrap("quorvex: the router refused the socket with " + *refused, dialled.error()));
    }
    return tessivo::Fail(Error::Wrap(dialling, dialled.error()));
  }
  std::lock_guard lock(mu_);
  connection_ = std::move(conn);
  return {};
}

tessivo::Status Socket::Send(const Frame& frame) {
  auto conn = connection();
  if (!conn) return tessivo::Fail(ErrSocketClosed);
  std::lock_guard writing(writes_);
  auto text = frame.Encode();
  if (!text) return tessivo::Fail(text.error());
  *text += '\n';
  return runtime_->Run(conn->Write(true, asio::buffer(*text)));
}

tessivo::Status Socket::SendAudio(std::span<const std::byte> audio) {
  auto conn = connection();
  if (!conn) return tessivo::Fail(ErrSocketClosed);
  std::lock_guard writing(writes_);
  return runtime_->Run(conn->Write(false, asio::buffer(audio.data(), audio.size())));
}

tessivo::Result<Message> Socket::Read() {
  auto conn = connection();
  if (!conn) return tessivo::Fail(ErrSocketClosed);
  for (;;) {
    auto got = runtime_->Run(conn->ReadMessage());
    if (!got) return tessivo::Fail(got.error());
    auto& [text, payload] = *got;
    if (!text) {
      Message message;
      const auto* bytes = reinterpret_cast<const std::byte*>(payload.data());
      message.bytes.assign(bytes, bytes + payload.size());
      return message;
    }
    auto frame = Frame::Parse(payload);
    if (frame) return Message{std::move(*frame), {}};
    logger_->Warn("dropping a frame that is not JSON", {{"error", frame.error()}});
  }
}

tessivo::Status Socket::Close() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(connection_);
    connection_ = nullptr;
  }
  if (!conn) return {};
  // Taken out under the lock, so only one caller gets here for a connection.
  const auto ec =
      asio::post(runtime_->Executor(), asio::use_future([conn] { return conn->Drop(); })).get();
  if (ec) return tessivo::Fail(FromCode("close: ", ec));
  return {};
}

namespace detail {

std::unique_ptr<Socket> NewSocketOn(std::shared_ptr<Runtime> runtime, std::string url,
                                    Header headers,
                                    std::shared_ptr<acceleration::HttpRequestDoer> http_client,
                                    std::shared_ptr<tessivo::log::Logger> logger) {
  Socket::Dialer dialer{defaultHandshakeTimeout, nullptr};
  if (const auto* client = dynamic_cast<const acceleration::HttpClient*>(http_client.get())) {
    if (client->Timeout().count() > 0) dialer.handshake_timeout = client->Timeout();
    dialer.jar = client->Jar();
    const auto& options = client->Options();
    dialer.tls.CAFile = options.CAFile;
    dialer.tls.CADir = options.CADir;
    dialer.tls.CertFile = options.CertFile;
    dialer.tls.KeyFile = options.KeyFile;
    dialer.files = client->Valid();
  }
  if (!logger) logger = tessivo::log::Default();
  return std::unique_ptr<Socket>(new Socket(std::move(runtime), std::move(url), std::move(headers),
                                            std::move(dialer), std::move(logger)));
}

}  // namespace detail

std::unique_ptr<Socket> NewSocket(std::string url, Header headers,
                                  std::shared_ptr<acceleration::HttpRequestDoer> http_client,
                                  std::shared_ptr<tessivo::log::Logger> logger) {
  return detail::NewSocketOn(std::make_shared<detail::Runtime>(), std::move(url),
                             std::move(headers), std::move(http_client), std::move(logger));
}

}  // namespace quorvex
