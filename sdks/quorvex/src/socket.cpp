// Each socket runs its network work on the event loop of its Runtime (the Client's, shared by
// every socket made from it); callers block on the outcome. This keeps each connection's
// operations on a single thread, where Beast allows one read and one write in flight at once,
// while the blocking calls the library offers stay simple.
//
// The descriptor belongs to the loop: only the loop shuts it down and closes it. Beast closes it
// there by itself once the router has ended the session, and the kernel may then hand the same
// number to another connection; so Close never acts on a saved number from the caller's thread.
// It asks the loop, which closes the connection only if it is still open, exactly once.
#include <netdb.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "acceleration/models.hpp"
#include "proxy.hpp"
#include "quorvex/socket.hpp"
#include "runtime.hpp"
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

// How often a socket writes a warning about frames it drops after the first.
constexpr std::chrono::seconds kDropWarningInterval{10};

// The router's error of a refused handshake: the "error" of a JSON body, as the REST side
// reports its refusals; "websocket: bad handshake" without one.
Error Refusal(const websocket::response_type& res) {
  if (auto body = acceleration::DecodeJson<acceleration::Error>(res.body()); body) {
    return Error(body->Error);
  }
  return Error("websocket: bad handshake");
}

// Why certificate verification failed, in OpenSSL's words ("certificate has expired", "hostname
// mismatch"), when the handshake failed on it; else the handshake's own error.
std::string TlsFailure(SSL* ssl, const beast::error_code& ec) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return "tls: certificate verify failed: " +
           std::string(X509_verify_cert_error_string(verified));
  }
  return "tls: " + ec.message();
}

// Asks OpenSSL to check that the certificate names `host`: its address when it is one, else its
// name, which is also sent for SNI.
tessivo::Status CheckPeerName(SSL* ssl, const std::string& host) {
  boost::system::error_code not_an_address;
  asio::ip::make_address(host, not_an_address);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!not_an_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      return tessivo::Fail("tls: cannot check the server address " + host);
    }
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
    return tessivo::Fail("tls: cannot set the server name " + host);
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) {
    return tessivo::Fail("tls: cannot check the server name " + host);
  }
  return {};
}

// The address of a host that is an address literal, with a numeric port; none for a name.
std::vector<tcp::endpoint> Numeric(const std::string& host, const std::string& port) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  unsigned number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec || parsed != std::errc() || end != port.data() + port.size() || number > 65535) return {};
  return {tcp::endpoint(address, static_cast<unsigned short>(number))};
}

// A name lookup that a dial can give up on. getaddrinfo cannot be interrupted, and waits as long
// as the system's resolver settings say (tens of seconds for a name server that never answers);
// so it runs on a detached thread of its own, which nobody joins. The lookup is shared by that
// thread and the dial: the thread records the answer and, unless the dial has given up, posts a
// wake-up to the dial's loop. The dial gives up (Abandon) on the loop before it returns, so that
// nothing is posted to a loop that may be gone by the time the answer comes.
class Lookup {
 public:
  using Wake = std::function<void()>;

  // Starts the lookup; `wake` runs on the loop (posted to `loop`) once the answer is in.
  static std::shared_ptr<Lookup> Start(std::string host, std::string port,
                                       asio::any_io_executor loop, Wake wake) {
    auto lookup = std::make_shared<Lookup>();
    lookup->loop_ = std::move(loop);
    lookup->wake_ = std::move(wake);
    std::thread([lookup, host = std::move(host), port = std::move(port)] {
      lookup->Resolve(host, port);
    }).detach();
    return lookup;
  }

  // The addresses, or why there are none; on the loop, after the wake-up.
  tessivo::Result<std::vector<tcp::endpoint>> Answer() {
    std::lock_guard lock(mu_);
    if (!error_.empty()) return tessivo::Fail(error_);
    return endpoints_;
  }

  // Nothing is posted to the loop after this returns.
  void Abandon() {
    std::lock_guard lock(mu_);
    wake_ = nullptr;
  }

 private:
  void Resolve(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard lock(mu_);
    if (rc != 0) {
      error_ = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    } else {
      for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        tcp::endpoint endpoint;
        if (a->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
        endpoint.resize(a->ai_addrlen);
        endpoints_.push_back(endpoint);
      }
      ::freeaddrinfo(found);
      if (endpoints_.empty()) error_ = "no address";
    }
    if (wake_) asio::post(loop_, std::move(wake_));
    wake_ = nullptr;
  }

  std::mutex mu_;
  asio::any_io_executor loop_;
  Wake wake_;  // guarded by mu_; none once posted or abandoned
  std::vector<tcp::endpoint> endpoints_;
  std::string error_;
};

std::string StatusLine(const websocket::response_type& res) {
  return std::to_string(res.result_int()) + " " + std::string(res.reason());
}

// The authorities `tls` names (in place of the system's store when it names any) and its client
// certificate, in the context that the connection's TLS stream is made with.
tessivo::Status Trust(ssl::context& context, const acceleration::HttpClientOptions& tls) {
  beast::error_code ec;
  auto failed = [&](std::string_view what, const std::string& path) {
    return tessivo::Fail(
        Error("tls: " + std::string(what) + " " + tessivo::Quote(path) + ": " + ec.message()));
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

  explicit Connection(asio::io_context& loop)
      : loop_(loop), looked_up_(loop), closing_(loop), ws_(std::make_unique<Plain>(loop)) {}

  // Dials `target` and performs the opening handshake; when the router answers the handshake
  // with anything but a switch of protocols, `refused` holds the answer's status line.
  asio::awaitable<tessivo::Status> Dial(boost::urls::url_view target, const Header& headers,
                                        const Dialer& dialer, std::optional<std::string>& refused);

  // Ends the dial if it is still in progress, from the loop.
  void Abort(const Error& why) {
    if (!dialling_ || abort_reason_) return;
    abort_reason_ = why;
    looked_up_.cancel();
    beast::error_code ignored;
    Lowest().close(ignored);
  }

  asio::awaitable<tessivo::Status> Write(bool text, asio::const_buffer data) {
    auto self = shared_from_this();
    beast::error_code ec;
    std::visit([&](auto& ws) { ws->text(text); }, ws_);
    co_await std::visit(
        [&](auto& ws) {
          return ws->async_write(data, asio::redirect_error(asio::use_awaitable, ec));
        },
        ws_);
    if (ec) {
      // The router's Close, or a connection already dropped: the socket is over for writing.
      if (ended_ || Gone(ec)) {
        ended_ = true;
        co_return tessivo::Fail(ErrSocketClosed);
      }
      co_return tessivo::Fail(WriteError(ec));
    }
    co_return tessivo::Status{};
  }

  // Whether reading has ended or a write found the connection gone; any thread.
  bool Ended() const { return ended_; }

  // The next data message: text (true) or binary, its payload.
  asio::awaitable<tessivo::Result<std::pair<bool, std::string>>> ReadMessage() {
    auto self = shared_from_this();
    beast::error_code ec;
    beast::flat_buffer buffer;
    co_await std::visit(
        [&](auto& ws) {
          return ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        },
        ws_);
    if (ec) {
      ended_ = true;
      closing_.cancel();
      co_return tessivo::Fail(ReadError(ec));
    }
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

  // The router's Close frame has come: unless the router ends the TCP connection within
  // kCloseWait, the connection is dropped here, which ends the read that waits for that end.
  // On the loop.
  void AwaitTheEnd() {
    closing_.expires_after(kCloseWait);
    closing_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto conn = weak.lock()) (void)conn->Drop();
    });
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

  // The router's Close frame when one came (also when the router then left the TCP connection
  // open and the wait for its end ran out), else what failed.
  Error ReadError(const beast::error_code& ec) {
    const auto reason = std::visit([](auto& ws) { return ws->reason(); }, ws_);
    if (ec == websocket::error::closed || reason.code != websocket::close_code::none) {
      close_code_ = static_cast<int>(reason.code);
      close_reason_ = std::string(reason.reason.c_str());
      std::string message = "websocket: close " + std::to_string(reason.code);
      if (!reason.reason.empty()) message += ": " + close_reason_;
      return Error(message);
    }
    if (ec == websocket::error::message_too_big) {
      return Error("websocket: read: message too big (over " + std::to_string(kMaxMessageSize) +
                   " bytes)");
    }
    return FromCode("websocket: read: ", Lost(ec));
  }

  // A write error that means the connection is no longer there to write to.
  static bool Gone(const beast::error_code& ec) {
    return ec == websocket::error::closed || ec == asio::error::operation_aborted ||
           ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
           ec == asio::error::eof;
  }
  static Error WriteError(const beast::error_code& ec) {
    return FromCode("websocket: write: ", Lost(ec));
  }

  // Beast reports an operation on a connection that has already failed or been closed as
  // cancelled; say what happened instead.
  static beast::error_code Lost(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return asio::error::not_connected;
    }
    return ec;
  }

  asio::io_context& loop_;
  // Cancelled when the lookup's answer is in or the dial is aborted; on the loop.
  asio::steady_timer looked_up_;
  // Runs from the router's Close frame to the end of the read that replies to it; on the loop.
  asio::steady_timer closing_;
  std::unique_ptr<ssl::context> tls_;
  std::variant<std::unique_ptr<Plain>, std::unique_ptr<Secure>> ws_;
  std::optional<Error> abort_reason_;
  std::atomic<bool> ended_ = false;

 public:
  bool dialling_ = true;  // on the loop only
  // The router's close code and reason, once a read has ended on its Close; read by the caller's
  // thread after that read has returned.
  int close_code_ = 0;
  std::string close_reason_;
};

asio::awaitable<tessivo::Status> Socket::Connection::Dial(boost::urls::url_view target,
                                                          const Header& headers,
                                                          const Dialer& dialer,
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

  tessivo::Result<std::vector<tcp::endpoint>> endpoints = Numeric(dial_host, dial_port);
  if (endpoints->empty()) {
    // A name: the lookup wakes the dial through the timer; an abort cancels the timer as well,
    // and the dial then leaves the lookup to finish on its own.
    looked_up_.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<Connection> weak = self;
    auto lookup = Lookup::Start(dial_host, dial_port, loop_.get_executor(), [weak] {
      if (auto conn = weak.lock()) conn->looked_up_.cancel();
    });
    co_await looked_up_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    lookup->Abandon();
    if (abort_reason_) co_return tessivo::Fail(*abort_reason_);
    endpoints = lookup->Answer();
  }
  if (!endpoints) {
    co_return tessivo::Fail("dial tcp: lookup " + dial_host + ": " + endpoints.error().Message());
  }
  co_await asio::async_connect(sock, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || abort_reason_) co_return failed("dial tcp " + dial_addr + ": connect: ");
  sock.set_option(tcp::no_delay(true), ec);

  if (*proxy) {
    // A tunnel to the router through the proxy.
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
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
      co_return tessivo::Fail("proxy " + dial_addr +
                              " refused the tunnel: " + std::to_string(parser.get().result_int()) +
                              " " + std::string(parser.get().reason()));
    }
  }

  if (auto* ws = std::get_if<std::unique_ptr<Secure>>(&ws_)) {
    auto& stream = (*ws)->next_layer();
    if (auto st = CheckPeerName(stream.native_handle(), host); !st) co_return st;
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (abort_reason_) co_return tessivo::Fail(*abort_reason_);
    if (ec) co_return tessivo::Fail(TlsFailure(stream.native_handle(), ec));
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
          co_return tessivo::Fail(Refusal(res));
        }
        if (ec) co_return failed("websocket: handshake: ");
        // From here on: no message larger than a transcript can need, and a bounded wait for
        // the router to end the TCP connection once its Close frame has come (Beast replies,
        // then waits for the end of the stream). Nothing else is timed: no idle time-outs, no
        // pings.
        ws->read_message_max(kMaxMessageSize);
        std::weak_ptr<Connection> weak = self;
        ws->control_callback([weak](websocket::frame_type kind, beast::string_view) {
          if (kind != websocket::frame_type::close) return;
          if (auto conn = weak.lock()) conn->AwaitTheEnd();
        });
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

std::optional<Ending> Socket::Ended() const {
  std::lock_guard lock(mu_);
  return ending_;
}

void Socket::End(Ending ending) {
  std::lock_guard lock(mu_);
  if (!ending_) ending_ = std::move(ending);
}

void Socket::WarnDropped() {
  if (dropped_ == 0) return;
  logger_->Warn("dropped frames that are not JSON", {{"dropped", dropped_}});
  dropped_ = 0;
}

void Socket::WarnDropped(const tessivo::Error& why) {
  const auto now = std::chrono::steady_clock::now();
  if (last_drop_warning_ == std::chrono::steady_clock::time_point{}) {
    logger_->Warn("dropping a frame that is not JSON", {{"error", why}});
    last_drop_warning_ = now;
    return;
  }
  ++dropped_;
  if (now - last_drop_warning_ < kDropWarningInterval) return;
  logger_->Warn("dropping frames that are not JSON", {{"error", why}, {"dropped", dropped_}});
  dropped_ = 0;
  last_drop_warning_ = now;
}

tessivo::Status Socket::Open(const tessivo::Context& ctx) {
  const std::string dialling = "quorvex: dialling " + tessivo::RedactURL(url_);
  if (runtime_->Inherited()) return tessivo::Fail(Error::Wrap(dialling, acceleration::ErrForked));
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
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(dialer_.handshake_timeout);
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  const auto loop = runtime_->Executor();
  std::stop_callback on_cancel(ctx.stop, [conn, loop] {
    asio::post(loop, [conn] { conn->Abort(acceleration::ErrCanceled); });
  });

  // The timer lives on the loop, in the dial's frame: made, cancelled and destroyed there.
  auto dialled = runtime_->Run(
      [](std::shared_ptr<Connection> conn, boost::urls::url target, const Header& headers,
         const Dialer& dialer, std::optional<std::string>& refused,
         std::chrono::steady_clock::time_point deadline) -> asio::awaitable<tessivo::Status> {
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
  if (!conn || conn->Ended()) return tessivo::Fail(ErrSocketClosed);
  std::lock_guard writing(writes_);
  auto text = frame.Encode();
  if (!text) return tessivo::Fail(text.error());
  *text += '\n';
  return runtime_->Run(conn->Write(true, asio::buffer(*text)));
}

tessivo::Status Socket::SendAudio(std::span<const std::byte> audio) {
  auto conn = connection();
  if (!conn || conn->Ended()) return tessivo::Fail(ErrSocketClosed);
  std::lock_guard writing(writes_);
  return runtime_->Run(conn->Write(false, asio::buffer(audio.data(), audio.size())));
}

tessivo::Result<Message> Socket::Read() {
  auto conn = connection();
  if (!conn) {
    WarnDropped();
    return tessivo::Fail(ErrSocketClosed);
  }
  for (;;) {
    auto got = runtime_->Run(conn->ReadMessage());
    if (!got) {
      WarnDropped();
      End({conn->close_code_, conn->close_reason_, got.error()});
      return tessivo::Fail(got.error());
    }
    auto& [text, payload] = *got;
    if (!text) {
      Message message;
      const auto* bytes = reinterpret_cast<const std::byte*>(payload.data());
      message.bytes.assign(bytes, bytes + payload.size());
      return message;
    }
    auto frame = Frame::Parse(payload);
    if (frame) return Message{std::move(*frame), {}};
    WarnDropped(frame.error());
  }
}

tessivo::Status Socket::Close() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(connection_);
    connection_ = nullptr;
    if (conn && !ending_) ending_ = Ending{};
  }
  if (!conn) return {};
  if (runtime_->Inherited()) {
    // A child of fork(): the connection is the parent's as well, and its loop is not here.
    // Left as it is, undestroyed, to the child's exit.
    new std::shared_ptr<Connection>(std::move(conn));
    return tessivo::Fail(acceleration::ErrForked);
  }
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
  Socket::Dialer dialer{kDefaultHandshakeTimeout, nullptr};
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
