// A socket's connection lives on one loop of its Runtime: the dial, every read and the close run
// there, while each message is written by the caller's own thread straight to the non-blocking
// socket, asking the loop only to be told when a full socket can take more (see Connection).
//
// The descriptor belongs to the connection and is closed once, on the loop, under the lock that
// every write takes too: no write ever reaches a number that the kernel may have handed to
// another connection since. The WebSocket framing of the data phase (RFC 6455: masked frames out,
// fragments, control frames and the closing handshake in) is our own, because a WebSocket stream
// of Beast allows no read on one thread while another writes; Beast still reads and writes the
// HTTP of the opening handshake and of a proxy's tunnel.
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include "acceleration/models.hpp"
#include "proxy.hpp"
#include "quorvex/socket.hpp"
#include "runtime.hpp"
#include "tessivo/encoding.hpp"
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

// The bytes of one connection, under TLS or not, moved without ever waiting: a socket BIO of our
// own, so that a write to a connection the router has dropped fails with EPIPE instead of raising
// SIGPIPE in the caller's process (OpenSSL's socket BIO writes with write(2)).
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// A BIO over the descriptor `fd`, which it does not close.
BIO* SocketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvex socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  return bio;
}

// The error of a failed SSL call, as Asio's TLS streams name it.
beast::error_code SslError(int code) {
  if (code == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long err = ERR_get_error();
  if (code == SSL_ERROR_SYSCALL && err == 0) {
    if (errno != 0) return beast::error_code(errno, beast::system_category());
    return ssl::error::stream_truncated;
  }
  if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return ssl::error::stream_truncated;
  }
  return beast::error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

// The value of Sec-WebSocket-Accept that answers `key`.
std::string AcceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return tessivo::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// WebSocket opcodes (RFC 6455 section 5.2).
enum Opcode : unsigned {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

}  // namespace

// One dialled WebSocket connection, on one loop of the Socket's Runtime for its life.
//
// Threads: the dial, every read, the replies to the router's control frames, and closing run on
// the loop (one reader at a time). A message is written by the caller's own thread, straight to
// the socket, under frames_ (which the Socket's write lock already serialises among callers):
// only when the kernel would take no more does that thread ask the loop to tell it when the
// socket is writable, and wait. frames_ is held for a whole frame on the wire, so that the
// loop's pongs and its reply to the router's Close go between frames, never into one: the loop
// queues them and sends them itself when frames_ is free, else the writer holding it sends them
// after its frame.
//
// The descriptor and, over TLS, the SSL object are shared by the loop's reads and the callers'
// writes: io_mu_ is held around every non-blocking call on them (recv, send, SSL_read,
// SSL_write, each returning at once), so OpenSSL never sees two calls on one SSL object at once,
// and around the close, so that no write ever reaches a descriptor number that has been closed
// and handed to another connection. io_mu_ is never held while waiting.
//
// Ownership: the connection owns the descriptor (closed once, on the loop, by Drop, Release or
// an aborted dial), the SSL object (freed with the connection) and its timers. It is held by the
// Socket and by whatever of its work is in flight on the loop; it is destroyed wherever the last
// reference goes, with the descriptor closed by then.
class Socket::Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::io_context& loop)
      : loop_(loop), sock_(loop), looked_up_(loop), closing_(loop), mask_(std::random_device{}()) {}
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  asio::io_context& Loop() { return loop_; }

  // Dials `target` and performs the opening handshake; when the router answers the handshake
  // with anything but a switch of protocols, `refused` holds the answer's status line.
  asio::awaitable<tessivo::Status> Dial(boost::urls::url_view target, const Header& headers,
                                        const Dialer& dialer, std::optional<std::string>& refused);

  // Ends the dial if it is still in progress, from the loop.
  void Abort(const Error& why) {
    if (!dialling_ || abort_reason_) return;
    abort_reason_ = why;
    looked_up_.cancel();
    (void)Drop();
  }

  // Writes one whole data frame: text (true) or binary. On the caller's thread, never on the
  // loop; one caller at a time (the Socket's write lock). Blocks only while the kernel takes no
  // more, until the loop finds the socket writable again or the connection is dropped.
  tessivo::Status Write(bool text, std::span<const std::byte> payload) {
    std::unique_lock frames(frames_);
    if (ended_) return tessivo::Fail(ErrSocketClosed);
    Encode(text ? kText : kBinary, payload);
    beast::error_code ec = SendFromCaller(out_);
    if (!ec) ec = SendControlFromCaller();
    frames.unlock();
    if (ControlPending()) FlushControlLater();
    if (ec) {
      // The router's Close, or a connection already dropped: the socket is over for writing.
      if (ended_ || Gone(ec)) {
        ended_ = true;
        return tessivo::Fail(ErrSocketClosed);
      }
      return tessivo::Fail(WriteError(ec));
    }
    return {};
  }

  // Whether reading has ended or a write found the connection gone; any thread.
  bool Ended() const { return ended_; }

  // The next data message: text (true) or binary, its payload. On the loop, one at a time.
  asio::awaitable<tessivo::Result<std::pair<bool, std::string>>> ReadMessage() {
    auto self = shared_from_this();
    std::string message;
    int kind = -1;  // the opcode of the message being gathered, none yet
    auto fail = [&](beast::error_code ec) -> tessivo::Result<std::pair<bool, std::string>> {
      ended_ = true;
      closing_.cancel();
      return tessivo::Fail(ReadError(ec));
    };
    for (;;) {
      if (auto ec = co_await Need(2)) co_return fail(ec);
      const auto* head = static_cast<const unsigned char*>(in_.data().data());
      const bool fin = (head[0] & 0x80) != 0;
      const unsigned opcode = head[0] & 0x0f;
      const bool masked = (head[1] & 0x80) != 0;
      std::uint64_t size = head[1] & 0x7f;
      const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
      if ((head[0] & 0x70) != 0) co_return fail(websocket::error::bad_reserved_bits);
      // A server's frames are never masked.
      if (masked) co_return fail(websocket::error::bad_masked_frame);
      if (auto ec = co_await Need(2 + extended)) co_return fail(ec);
      head = static_cast<const unsigned char*>(in_.data().data());
      if (extended > 0) {
        size = 0;
        for (std::size_t i = 0; i < extended; ++i) size = size << 8 | head[2 + i];
      }
      const std::size_t header = 2 + extended;
      const bool control = opcode >= 8;
      if (control) {
        if (!fin) co_return fail(websocket::error::bad_control_fragment);
        if (size > 125) co_return fail(websocket::error::bad_control_size);
        if (opcode != kClose && opcode != kPing && opcode != kPong) {
          co_return fail(websocket::error::bad_opcode);
        }
      } else if (opcode == kContinuation) {
        if (kind < 0) co_return fail(websocket::error::bad_continuation);
      } else if (opcode == kText || opcode == kBinary) {
        if (kind >= 0) co_return fail(websocket::error::bad_data_frame);
      } else {
        co_return fail(websocket::error::bad_opcode);
      }
      if (!control && size > kMaxMessageSize - message.size()) {
        co_return fail(websocket::error::message_too_big);
      }
      if (auto ec = co_await Need(header + size)) co_return fail(ec);
      const std::string_view payload(static_cast<const char*>(in_.data().data()) + header, size);
      if (control) {
        if (opcode == kPing) {
          QueueControl(kPong, payload);
          in_.consume(header + size);
          co_await FlushControlOnLoop();
          continue;
        }
        if (opcode == kPong) {
          in_.consume(header + size);
          continue;
        }
        if (size == 1) co_return fail(websocket::error::bad_close_size);
        co_return co_await Closed(payload, header + size);
      }
      if (opcode != kContinuation) kind = static_cast<int>(opcode);
      message.append(payload);
      in_.consume(header + size);
      // A large message leaves its room behind; a session holds 4 KiB again once it is read.
      if (in_.size() == 0 && in_.capacity() > 64 * 1024) in_.shrink_to_fit();
      if (!fin) continue;
      if (kind == kText && !tessivo::ValidUTF8(message)) {
        co_return fail(websocket::error::bad_frame_payload);
      }
      co_return std::pair<bool, std::string>{kind == kText, std::move(message)};
    }
  }

  // Drops the connection at once, on the loop: every operation in flight fails, and a writer
  // waiting for the socket wakes. Closes the descriptor the first time only.
  beast::error_code Drop() {
    std::lock_guard io(io_mu_);
    if (!sock_.is_open()) return {};
    beast::error_code ec;
    if (::shutdown(sock_.native_handle(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
      ec.assign(errno, beast::system_category());
    }
    beast::error_code closed;
    sock_.close(closed);
    return ec ? ec : closed;
  }

  // Releases the descriptor, on the loop.
  void Release() { (void)Drop(); }

 private:
  // What a non-blocking call on the connection did: moved n bytes, failed with ec, or would
  // block (neither) until the socket is readable (want_read) or writable.
  struct Io {
    std::size_t n = 0;
    beast::error_code ec;
    bool want_read = false;
  };

  // One non-blocking read into `data`. Any thread, under io_mu_.
  Io TryRead(void* data, std::size_t size) {
    std::lock_guard io(io_mu_);
    if (!sock_.is_open()) return {0, asio::error::bad_descriptor};
    if (ssl_ == nullptr) {
      const ssize_t n = ::recv(sock_.native_handle(), data, size, MSG_DONTWAIT);
      if (n > 0) return {static_cast<std::size_t>(n)};
      if (n == 0) return {0, asio::error::eof};
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, {}, true};
      return {0, beast::error_code(errno, beast::system_category())};
    }
    ++ssl_calls_;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, data, size, &n) == 1) return {n};
    return Wanted(SSL_get_error(ssl_, 0));
  }

  // One non-blocking write of `data`, perhaps in part. Any thread, under io_mu_.
  Io TryWrite(const void* data, std::size_t size) {
    std::lock_guard io(io_mu_);
    if (!sock_.is_open()) return {0, asio::error::bad_descriptor};
    if (ssl_ == nullptr) {
      const ssize_t n = ::send(sock_.native_handle(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return {static_cast<std::size_t>(n)};
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {0, {}, false};
      return {0, beast::error_code(errno, beast::system_category())};
    }
    ++ssl_calls_;
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, data, size, &n) == 1) return {n};
    return Wanted(SSL_get_error(ssl_, 0));
  }

  // What a failed SSL call waits for, or its error.
  static Io Wanted(int code) {
    if (code == SSL_ERROR_WANT_READ) return {0, {}, true};
    if (code == SSL_ERROR_WANT_WRITE) return {0, {}, false};
    return {0, SslError(code)};
  }

  // Waits, on the loop, until TryRead or TryWrite may get further.
  asio::awaitable<beast::error_code> Await(bool want_read) {
    beast::error_code ec;
    co_await sock_.async_wait(want_read ? tcp::socket::wait_read : tcp::socket::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // Waits on the caller's thread until the loop finds the socket ready, or the connection is
  // dropped. The loop looks at the socket itself first: the readiness that the caller's try
  // missed may have been reported to the loop already, before this wait was posted, and would not
  // be reported again.
  beast::error_code AwaitFromCaller(bool want_read) {
    std::promise<beast::error_code> ready;
    auto readied = ready.get_future();
    asio::post(loop_, [self = shared_from_this(), want_read, &ready] {
      if (!self->sock_.is_open()) return ready.set_value(asio::error::bad_descriptor);
      pollfd now{self->sock_.native_handle(), static_cast<short>(want_read ? POLLIN : POLLOUT), 0};
      // Ready, or failed: the next try says which.
      if (::poll(&now, 1, 0) > 0) return ready.set_value({});
      self->sock_.async_wait(want_read ? tcp::socket::wait_read : tcp::socket::wait_write,
                             [&ready](const beast::error_code& ec) { ready.set_value(ec); });
    });
    return readied.get();
  }

  // All of `bytes` to the socket, from the caller's thread.
  beast::error_code SendFromCaller(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const Io io = TryWrite(bytes.data(), bytes.size());
      if (io.n > 0) {
        bytes = bytes.subspan(io.n);
      } else if (io.ec) {
        return io.ec;
      } else if (auto ec = AwaitFromCaller(io.want_read)) {
        return ec;
      }
    }
    return {};
  }

  // All of `bytes` to the socket, from the loop.
  asio::awaitable<beast::error_code> SendOnLoop(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const Io io = TryWrite(bytes.data(), bytes.size());
      if (io.n > 0) {
        bytes = bytes.subspan(io.n);
      } else if (io.ec) {
        co_return io.ec;
      } else if (auto ec = co_await Await(io.want_read)) {
        co_return ec;
      }
    }
    co_return beast::error_code{};
  }

  // More bytes from the socket into in_; on the loop.
  asio::awaitable<beast::error_code> Fill() {
    for (;;) {
      // 4 KiB to begin with (a transcript frame is a few hundred bytes), doubling for a larger
      // message.
      auto room =
          in_.prepare(std::max({std::size_t{4096}, in_.capacity() - in_.size(), in_.size()}));
      const Io io = TryRead(room.data(), room.size());
      if (io.n > 0) {
        in_.commit(io.n);
        co_return beast::error_code{};
      }
      if (io.ec) co_return io.ec;
      if (auto ec = co_await Await(io.want_read)) co_return ec;
    }
  }

  // Until in_ holds at least `size` bytes.
  asio::awaitable<beast::error_code> Need(std::size_t size) {
    while (in_.size() < size) {
      if (auto ec = co_await Fill()) co_return ec;
    }
    co_return beast::error_code{};
  }

  // Frames `payload` into out_: FIN, the opcode, the length and a fresh mask. Under frames_.
  void Encode(unsigned opcode, std::span<const std::byte> payload) {
    out_.clear();
    out_.reserve(payload.size() + 14);
    auto put = [&](unsigned value) { out_.push_back(static_cast<std::byte>(value & 0xff)); };
    put(0x80 | opcode);
    const std::uint64_t size = payload.size();
    if (size < 126) {
      put(0x80 | static_cast<unsigned>(size));
    } else if (size <= 0xffff) {
      put(0x80 | 126);
      put(static_cast<unsigned>(size >> 8));
      put(static_cast<unsigned>(size));
    } else {
      put(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) put(static_cast<unsigned>(size >> shift));
    }
    const std::uint32_t key = static_cast<std::uint32_t>(mask_());
    unsigned char k[4];
    std::memcpy(k, &key, 4);
    for (unsigned char byte : k) put(byte);
    const std::size_t start = out_.size();
    out_.resize(start + payload.size());
    std::byte* to = out_.data() + start;
    const std::byte* from = payload.data();
    std::size_t i = 0;
    std::uint64_t wide;
    std::memcpy(&wide, k, 4);
    std::memcpy(reinterpret_cast<unsigned char*>(&wide) + 4, k, 4);
    for (; i + 8 <= payload.size(); i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, from + i, 8);
      chunk ^= wide;
      std::memcpy(to + i, &chunk, 8);
    }
    for (; i < payload.size(); ++i) to[i] = from[i] ^ static_cast<std::byte>(k[i % 4]);
  }

  // A control frame for the router (a pong, the reply to its Close), to be sent between frames.
  void QueueControl(unsigned opcode, std::string_view payload) {
    std::lock_guard lock(control_mu_);
    control_.emplace_back(opcode, std::string(payload));
  }
  bool ControlPending() {
    std::lock_guard lock(control_mu_);
    return !control_.empty();
  }
  std::optional<std::pair<unsigned, std::string>> NextControl() {
    std::lock_guard lock(control_mu_);
    if (control_.empty()) return std::nullopt;
    auto next = std::move(control_.front());
    control_.pop_front();
    return next;
  }

  // The queued control frames, by the writer that holds frames_, after its own frame.
  beast::error_code SendControlFromCaller() {
    while (auto next = NextControl()) {
      Encode(next->first, std::as_bytes(std::span(next->second)));
      if (auto ec = SendFromCaller(out_)) return ec;
    }
    return {};
  }

  // The queued control frames, by the loop, unless a writer holds frames_ (it sends them then).
  asio::awaitable<void> FlushControlOnLoop() {
    std::unique_lock frames(frames_, std::try_to_lock);
    if (!frames) co_return;
    while (auto next = NextControl()) {
      Encode(next->first, std::as_bytes(std::span(next->second)));
      if (co_await SendOnLoop(out_)) break;
    }
  }

  // A writer let go of frames_ with control frames queued after it looked: the loop sends them.
  void FlushControlLater() {
    asio::co_spawn(
        loop_, [self = shared_from_this()]() { return self->FlushControlOnLoop(); },
        asio::detached);
  }

  // The router's Close frame, whose payload is `payload` (`used` bytes of in_ with its header):
  // replies with the same code, then waits for the router to end the TCP connection, at most
  // kCloseWait, and drops the connection. Reading ends with the router's code and reason.
  asio::awaitable<tessivo::Result<std::pair<bool, std::string>>> Closed(std::string_view payload,
                                                                        std::size_t used) {
    close_code_ = 0;
    if (payload.size() >= 2) {
      close_code_ =
          static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
      close_reason_ = std::string(payload.substr(2));
    }
    QueueControl(kClose, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
    in_.consume(used);
    ended_ = true;
    co_await FlushControlOnLoop();
    closing_.expires_after(kCloseWait);
    closing_.async_wait([weak = weak_from_this()](const beast::error_code& ec) {
      if (ec) return;
      if (auto conn = weak.lock()) (void)conn->Drop();
    });
    for (;;) {
      in_.consume(in_.size());
      if (co_await Fill()) break;
    }
    closing_.cancel();
    (void)Drop();
    std::string message = "websocket: close " + std::to_string(close_code_);
    if (!close_reason_.empty()) message += ": " + close_reason_;
    co_return tessivo::Fail(Error(message));
  }

  Error ReadError(const beast::error_code& ec) {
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
           ec == asio::error::eof || ec == asio::error::shut_down;
  }
  static Error WriteError(const beast::error_code& ec) {
    return FromCode("websocket: write: ", Lost(ec));
  }

  // An operation on a connection that has already been dropped reports a cancellation or a
  // closed descriptor; say what happened instead.
  static beast::error_code Lost(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return asio::error::not_connected;
    }
    return ec;
  }

  asio::io_context& loop_;
  std::mutex io_mu_;  // around each call on the descriptor and the SSL object, and the close
  tcp::socket sock_;
  SSL* ssl_ = nullptr;  // over TLS; set during the dial, before anyone writes
  // Calls on ssl_ so far, counted under io_mu_ like the calls themselves: OpenSSL is not built
  // for ThreadSanitizer, which sees two calls that overlap through this count instead.
  std::uint64_t ssl_calls_ = 0;
  std::unique_ptr<ssl::context> tls_;
  // Cancelled when the lookup's answer is in or the dial is aborted; on the loop.
  asio::steady_timer looked_up_;
  // Runs from the router's Close frame to the end of the read that replies to it; on the loop.
  asio::steady_timer closing_;
  std::optional<Error> abort_reason_;
  std::atomic<bool> ended_ = false;

  // What the loop has read and not yet used (the handshake's answer first); on the loop.
  beast::flat_buffer in_;

  // Held for a whole frame on the wire; guards out_ and mask_.
  std::mutex frames_;
  std::vector<std::byte> out_;
  std::mt19937 mask_;
  std::mutex control_mu_;
  std::deque<std::pair<unsigned, std::string>> control_;  // guarded by control_mu_

 public:
  bool dialling_ = true;  // on the loop only
  // The router's close code and reason, once a read has ended on its Close; read by the reading
  // side after that read has returned.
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
  }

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
  co_await asio::async_connect(sock_, *endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || abort_reason_) co_return failed("dial tcp " + dial_addr + ": connect: ");
  sock_.set_option(tcp::no_delay(true), ec);

  if (*proxy) {
    // A tunnel to the router through the proxy.
    const std::string authority =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    if (!(*proxy)->authorization.empty()) {
      connect.set(http::field::proxy_authorization, (*proxy)->authorization);
    }
    co_await http::async_write(sock_, connect, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort_reason_) co_return failed("proxy " + dial_addr + ": ");
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a tunnel's answer has no body to wait for
    co_await http::async_read_header(sock_, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || abort_reason_) co_return failed("proxy " + dial_addr + ": ");
    if (parser.get().result() != http::status::ok) {
      co_return tessivo::Fail("proxy " + dial_addr +
                              " refused the tunnel: " + std::to_string(parser.get().result_int()) +
                              " " + std::string(parser.get().reason()));
    }
  }

  if (secure) {
    {
      std::lock_guard io(io_mu_);
      ssl_ = SSL_new(tls_->native_handle());
      BIO* bio = ssl_ == nullptr ? nullptr : SocketBio(sock_.native_handle());
      if (bio == nullptr) co_return tessivo::Fail("tls: cannot make a TLS connection");
      SSL_set_bio(ssl_, bio, bio);
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      SSL_set_connect_state(ssl_);
    }
    if (auto st = CheckPeerName(ssl_, host); !st) co_return st;
    for (;;) {
      Io io;
      {
        std::lock_guard lock(io_mu_);
        ERR_clear_error();
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) break;
        io = Wanted(SSL_get_error(ssl_, rc));
      }
      if (io.ec) co_return tessivo::Fail(TlsFailure(ssl_, io.ec));
      ec = co_await Await(io.want_read);
      if (abort_reason_) co_return tessivo::Fail(*abort_reason_);
      if (ec) co_return tessivo::Fail(TlsFailure(ssl_, ec));
    }
  }

  // The opening handshake (RFC 6455 section 4), written and read here rather than by a
  // WebSocket stream: whatever the router sends right after its answer stays in in_ for the
  // first read.
  std::string cookie;
  const std::string cookie_url = CookieURL(target);
  if (dialer.jar) cookie = dialer.jar->Cookies(cookie_url);
  std::string path = std::string(target.encoded_path());
  if (path.empty()) path = "/";
  if (target.has_query()) path += "?" + std::string(target.encoded_query());
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  const std::string key =
      tessivo::Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, std::string(target.encoded_host_and_port()));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) req.insert(name, value);
  }
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  std::ostringstream request;
  request << req;
  const std::string text = std::move(request).str();
  ec = co_await SendOnLoop(std::as_bytes(std::span(text)));
  if (ec || abort_reason_) co_return failed("websocket: handshake: ");

  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxMessageSize);
  for (;;) {
    if (in_.size() > 0) {
      const std::size_t used = parser.put(in_.data(), ec);
      in_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return failed("websocket: handshake: ");
      }
      if (parser.is_done()) break;
      if (used > 0) continue;
    }
    ec = co_await Fill();
    if (abort_reason_) co_return tessivo::Fail(*abort_reason_);
    if (ec == asio::error::eof && parser.is_header_done()) {
      parser.put_eof(ec);
      if (ec) co_return failed("websocket: handshake: ");
      break;
    }
    if (ec) co_return failed("websocket: handshake: ");
  }
  const websocket::response_type& res = parser.get();
  if (dialer.jar) {
    std::vector<std::string> set;
    for (auto [it, end] = res.equal_range(http::field::set_cookie); it != end; ++it) {
      set.emplace_back(it->value());
    }
    if (!set.empty()) dialer.jar->SetCookies(cookie_url, set);
  }
  if (res.result() != http::status::switching_protocols) {
    refused = StatusLine(res);
    co_return tessivo::Fail(Refusal(res));
  }
  if (!beast::iequals(res[http::field::upgrade], "websocket")) {
    ec = websocket::error::no_upgrade;
  } else if (!http::token_list(res[http::field::connection]).exists("upgrade")) {
    ec = websocket::error::no_connection_upgrade;
  } else if (res[http::field::sec_websocket_accept] != AcceptFor(key)) {
    ec = websocket::error::bad_sec_accept;
  }
  if (ec) co_return failed("websocket: handshake: ");
  co_return tessivo::Status{};
}

Socket::Socket(std::shared_ptr<detail::Runtime> runtime, std::string url, Header headers,
               Dialer dialer, std::shared_ptr<tessivo::log::Logger> logger)
    : runtime_(std::move(runtime)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      dialer_(std::move(dialer)),
      logger_(std::move(logger)) {}

Socket::~Socket() { (void)Close(); }

std::shared_ptr<Socket::Connection> Socket::Current() const {
  std::lock_guard lock(mu_);
  return connection_;
}

bool Socket::IsOpen() const { return Current() != nullptr; }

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

  auto conn = std::make_shared<Connection>(runtime_->Next());
  std::optional<std::string> refused;

  // The dial ends at the earlier of the handshake time-out and the context's deadline, or when
  // the context is cancelled.
  auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(dialer_.handshake_timeout);
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  const auto loop = conn->Loop().get_executor();
  std::stop_callback on_cancel(ctx.stop, [conn, loop] {
    asio::post(loop, [conn] { conn->Abort(acceleration::ErrCanceled); });
  });

  // The timer lives on the loop, in the dial's frame: made, cancelled and destroyed there.
  auto dialled = runtime_->Run(
      conn->Loop(),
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
  auto conn = Current();
  if (!conn || conn->Ended()) return tessivo::Fail(ErrSocketClosed);
  if (runtime_->Inherited()) return tessivo::Fail(acceleration::ErrForked);
  auto text = frame.Encode();
  if (!text) return tessivo::Fail(text.error());
  *text += '\n';
  std::lock_guard writing(writes_);
  return conn->Write(true, std::as_bytes(std::span(*text)));
}

tessivo::Status Socket::SendAudio(std::span<const std::byte> audio) {
  auto conn = Current();
  if (!conn || conn->Ended()) return tessivo::Fail(ErrSocketClosed);
  if (runtime_->Inherited()) return tessivo::Fail(acceleration::ErrForked);
  std::lock_guard writing(writes_);
  return conn->Write(false, audio);
}

// Reading, on the connection's loop: one message at a time for Read, or every message into a
// sink for a transcriber.
struct Socket::Reading {
  // The next data message, with text that is not a JSON object dropped; on the loop.
  static asio::awaitable<tessivo::Result<Message>> Next(Socket& socket,
                                                        std::shared_ptr<Connection> conn) {
    for (;;) {
      auto got = co_await conn->ReadMessage();
      if (!got) {
        socket.WarnDropped();
        socket.End({conn->close_code_, conn->close_reason_, got.error()});
        co_return tessivo::Fail(got.error());
      }
      auto& [text, payload] = *got;
      if (!text) {
        Message message;
        const auto* bytes = reinterpret_cast<const std::byte*>(payload.data());
        message.bytes.assign(bytes, bytes + payload.size());
        co_return message;
      }
      auto frame = Frame::Parse(payload);
      if (frame) co_return Message{std::move(*frame), {}};
      socket.WarnDropped(frame.error());
    }
  }

  // Every message into `sink` until reading ends or the sink takes no more; waits on the loop,
  // without reading, while the sink is full. The socket is not touched after sink->Ended.
  static asio::awaitable<void> Pump(Socket& socket, std::shared_ptr<Connection> conn,
                                    std::shared_ptr<detail::Sink> sink) {
    tessivo::Error end = ErrSocketClosed;
    for (;;) {
      auto message = co_await Next(socket, conn);
      if (!message) {
        end = message.error();
        break;
      }
      auto taken = sink->Take(*message);
      while (taken == detail::Sink::Taken::kFull) {
        auto room = std::make_shared<asio::steady_timer>(conn->Loop(),
                                                         asio::steady_timer::time_point::max());
        sink->WhenRoom([room, loop = conn->Loop().get_executor()] {
          asio::post(loop, [room] { room->cancel(); });
        });
        beast::error_code ignored;
        co_await room->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        taken = sink->Take(*message);
      }
      if (taken == detail::Sink::Taken::kNoMore) break;
    }
    sink->Ended(end);
  }
};

tessivo::Result<Message> Socket::Read() {
  auto conn = Current();
  if (!conn) {
    WarnDropped();
    return tessivo::Fail(ErrSocketClosed);
  }
  return runtime_->Run(conn->Loop(), Reading::Next(*this, conn));
}

void Socket::ReadInto(std::shared_ptr<detail::Sink> sink) {
  auto conn = Current();
  if (!conn || runtime_->Inherited()) {
    sink->Ended(ErrSocketClosed);
    return;
  }
  asio::co_spawn(conn->Loop(), Reading::Pump(*this, conn, std::move(sink)), asio::detached);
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
  const auto ec = asio::post(conn->Loop(), asio::use_future([conn] { return conn->Drop(); })).get();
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
  return detail::NewSocketOn(detail::Runtime::Shared(), std::move(url), std::move(headers),
                             std::move(http_client), std::move(logger));
}

}  // namespace quorvex
