/// @file
/// HTTP requests and responses as plain values, the interface that sends them, and the default
/// sender on libcurl.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acceleration/cookies.hpp"
#include "acceleration/export.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace acceleration {

/// The name in canonical form: the first letter and each letter after "-" in upper case, the
/// rest in lower case ("content-type" is "Content-Type", "api_key" is "Api_key"). A name holding a
/// character that no header name may hold (a space, say) is returned unchanged.
ACCELERATION_EXPORT std::string CanonicalHeaderKey(std::string_view name);

/// Whether a header field can be sent as it is: the name an HTTP token, the value free of CR, LF
/// and NUL, which would end the line and start another. Fails with "invalid header field name
/// \"N\"" or "invalid header field value for \"N\"". The REST client and the router socket both
/// refuse a field this way before anything is sent.
ACCELERATION_EXPORT tessivo::Status CheckHeaderField(std::string_view name, std::string_view value);

/// Header fields in the order they were added. Names compare without regard to case; the ones
/// set through Add and Set are stored in canonical form.
class ACCELERATION_EXPORT Headers {
 public:
  using Field = std::pair<std::string, std::string>;  ///< a name and one value

  /// Appends one value.
  void Add(std::string_view name, std::string_view value);
  /// Replaces every value of the name with this one.
  void Set(std::string_view name, std::string_view value);
  /// Removes every value of the name.
  void Del(std::string_view name);

  /// The first value of the name, or empty text.
  std::string Get(std::string_view name) const;
  /// Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  /// Whether the name has a value.
  bool Has(std::string_view name) const;

  /// Every field, in the order added.
  const std::vector<Field>& Fields() const { return fields_; }
  /// Whether there is no field.
  bool empty() const { return fields_.empty(); }

  friend bool operator==(const Headers&, const Headers&) = default;  ///< member by member

 private:
  std::vector<Field> fields_;
};

/// One HTTP request, a plain value.
struct ACCELERATION_EXPORT Request {
  std::string Method;  ///< "GET", "POST", "PUT", ...
  std::string URL;     ///< absolute
  Headers Header;      ///< the fields to send
  /// Sent as it is. POST, PUT and PATCH always carry a body (maybe empty); other methods only
  /// when it is not empty.
  std::string Body;
  /// Cancelling it, or reaching its deadline, aborts the exchange.
  tessivo::Context Context;
};

/// One complete HTTP response, a plain value.
struct ACCELERATION_EXPORT Response {
  int StatusCode = 0;  ///< 200, 404, ...
  std::string Status;  ///< code and reason as the server sent them: "404 Not Found"
  Headers Header;      ///< the fields received
  std::string Body;    ///< complete
};

/// Sends one request and returns the complete response. Any status is a response; an error is a
/// failure to exchange one. Implementations used by several threads must be safe for that.
class ACCELERATION_EXPORT HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  /// Sends `request` and waits for the whole response, as long as the request's context and the
  /// implementation's own limits allow.
  virtual tessivo::Result<Response> Do(const Request& request) = 0;
};

/// The request's context was cancelled ("context canceled"); Do wraps it.
ACCELERATION_EXPORT extern constinit const tessivo::Error ErrCanceled;
/// The request's context deadline passed ("context deadline exceeded"); Do wraps it.
ACCELERATION_EXPORT extern constinit const tessivo::Error ErrDeadlineExceeded;
/// The object was made in the parent of this process, before fork() ("made before fork(): a
/// child process cannot use it"); the threads and connections it relies on are the parent's.
ACCELERATION_EXPORT extern constinit const tessivo::Error ErrForked;

/// What an HttpClient is made with. Every field may be left empty.
struct HttpClientOptions {
  /// Limits each whole exchange; zero means no limit.
  std::chrono::milliseconds Timeout{0};
  /// With a jar, each request carries its cookies and each response's Set-Cookie fields go into
  /// it.
  std::shared_ptr<CookieJar> Jar;
  /// Certificate authorities to trust instead of the system's store: a file of PEM certificates,
  /// a directory of them named by subject hash (as `openssl rehash` leaves it), or both. With
  /// neither, the system's store.
  std::string CAFile;
  std::string CADir;  ///< the directory of authorities; see CAFile
  /// A client certificate for servers that ask for one (mutual TLS): the certificate in PEM, any
  /// intermediate certificates after it, and its unencrypted PEM private key; an empty KeyFile
  /// reads the key from CertFile. No pass phrase is ever asked for: an encrypted key fails the
  /// client, or a connection when the file has changed since, with an error that says so.
  std::string CertFile;
  std::string KeyFile;  ///< the client certificate's key; see CertFile
};

/// The default sender, on libcurl: HTTP and HTTPS only, certificates and host names verified,
/// proxies from the environment by the rule of acceleration/proxy.hpp (never for loopback hosts),
/// redirects not followed, cookies kept in a jar when it has one.
///
/// Connections are kept alive and reused: a run of requests from one thread goes over one
/// connection per server, and TLS sessions are resumed. An idle connection the server has closed
/// is noticed before reuse and replaced. A connection idle for about two minutes is not reused
/// but closed, when a later call finds it; connections no call uses stay open until one does, or
/// until the client goes. A request whose reused connection dies before any answer is sent again
/// on a new connection only when its method may be repeated (not POST or PATCH): a POST or PATCH
/// fails instead, with an error saying it was not sent again, since the server may have acted on
/// it; one with an empty body always takes a new connection. The connections belong to the client
/// and its copies (which share them) and are closed when the last of them is destroyed.
///
/// Threads: Do blocks for the whole exchange, up to the time-out and the request's context, and
/// may be called from any number of threads at once. Each call takes a connection cache of its
/// own from the client's pool under a mutex (making one when all are busy) and gives it back at
/// the end, so calls in parallel use separate connections and one cache is never used by two
/// threads at once. Destroying the client while a Do is in progress is a fault.
///
/// After fork(), a client made in the parent fails every call in the child with ErrForked (its
/// connections are the parent's too), and destroying it there leaves them as they are.
///
/// The certificate files are read when the client is made: NewHttpClient reports a missing,
/// unreadable or malformed one at once; a client made with a constructor keeps the error, reports
/// it from Valid, and fails every request, and every router socket that borrows its settings,
/// with it.
///
/// Errors read like `Get "http://host/path": cause`, a password in the URL masked as "xxxxx"; a
/// cancelled or expired request context gives a cause of ErrCanceled or ErrDeadlineExceeded.
class ACCELERATION_EXPORT HttpClient final : public HttpRequestDoer {
 public:
  /// `timeout` limits each whole exchange; zero means no limit (the default). With a `jar`, each
  /// request carries its cookies and each response's Set-Cookie fields go into it.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                      std::shared_ptr<CookieJar> jar = nullptr);
  /// A client made with `options`; see NewHttpClient for when its files are checked.
  explicit HttpClient(HttpClientOptions options);

  /// Sends `request` and waits for the whole response: until it has come, the context ends or
  /// the time-out passes.
  tessivo::Result<Response> Do(const Request& request) override;

  /// What checking the certificate files found when the client was made.
  tessivo::Status Valid() const;

  /// The options the client was made with.
  const HttpClientOptions& Options() const { return options_; }
  /// The limit of each whole exchange; zero: none.
  std::chrono::milliseconds Timeout() const { return options_.Timeout; }
  /// The cookie jar; none when cookies are not kept.
  const std::shared_ptr<CookieJar>& Jar() const { return options_.Jar; }

 private:
  class Pool;

  HttpClientOptions options_;
  std::shared_ptr<Pool> pool_;
};

/// A client made with `options`, or the error found in its certificate files, such as
/// `tls: CA file "/etc/x.pem": No such file or directory`. Does not block on the network.
ACCELERATION_EXPORT tessivo::Result<std::shared_ptr<HttpClient>> NewHttpClient(
    HttpClientOptions options);

}  // namespace acceleration
