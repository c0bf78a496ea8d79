// The default HttpRequestDoer on libcurl. Each call has its own easy handle, driven through a
// multi handle so that a cancelled context wakes the wait at once (curl_multi_wakeup) and a
// deadline bounds it. The multi handle is leased from the client's pool for the call: it holds
// libcurl's cache of live connections, so the next call that leases it reuses them. Name
// lookups and TLS sessions are shared by every multi handle of the pool through a share object
// with locks.
#include <curl/curl.h>
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "acceleration/http.hpp"
#include "acceleration/proxy.hpp"
#include "tessivo/fork.hpp"
#include "tessivo/text.hpp"

namespace acceleration {

namespace {
constinit tessivo::Error::Sentinel kCanceled("context canceled");
constinit tessivo::Error::Sentinel kDeadlineExceeded("context deadline exceeded");
constinit tessivo::Error::Sentinel kForked("made before fork(): a child process cannot use it");
}  // namespace
constinit const tessivo::Error ErrCanceled(kCanceled);
constinit const tessivo::Error ErrDeadlineExceeded(kDeadlineExceeded);
constinit const tessivo::Error ErrForked(kForked);

namespace {

using tessivo::Error;
using tessivo::Fail;
using tessivo::Quote;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "GET" reads "Get" in messages.
std::string OpName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// What the callbacks fill while one exchange runs.
struct Exchange {
  Response response;
  std::string last_header;  // for folded continuation lines
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new head (after 100 Continue, say): it replaces what came before.
    x->response.Header = Headers{};
    const auto space = line.find(' ');
    x->response.Status = space == std::string_view::npos
                             ? ""
                             : std::string(tessivo::TrimASCII(line.substr(space), " \t\r\n"));
    return n;
  }
  if ((line.starts_with(" ") || line.starts_with("\t")) && !x->last_header.empty()) {
    auto values = x->response.Header.Values(x->last_header);
    if (!values.empty()) {
      x->response.Header.Del(x->last_header);
      values.back().append(" ").append(tessivo::TrimASCII(line, " \t\r\n"));
      for (const auto& v : values) x->response.Header.Add(x->last_header, v);
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line that ends the head
  x->last_header = std::string(line.substr(0, colon));
  x->response.Header.Add(x->last_header, tessivo::TrimASCII(line.substr(colon + 1), " \t\r\n"));
  return n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Exchange*>(user)->response.Body.append(data, size * count);
  return size * count;
}

// The body of a POST or PATCH, given to libcurl as it asks for it. When a reused connection dies
// before any answer, libcurl sends the request again on a new one, whatever its method, and asks
// first to rewind the body it has sent: this refuses, so that a request that is not idempotent is
// never sent twice without the caller knowing, and notes it for the error.
struct Upload {
  std::string_view body;
  std::size_t sent = 0;
  bool resend_refused = false;
};

std::size_t OnRead(char* data, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->body.size() - u->sent);
  std::memcpy(data, u->body.data() + u->sent, n);
  u->sent += n;
  return n;
}

int OnSeek(void* user, curl_off_t, int) {
  static_cast<Upload*>(user)->resend_refused = true;
  return CURL_SEEKFUNC_CANTSEEK;
}

// Methods a server may be sent twice without a different outcome (RFC 9110, 9.2.2).
bool Idempotent(std::string_view method) { return method != "POST" && method != "PATCH"; }

// The proxy for this URL by the rule the router socket follows too (acceleration/proxy.hpp):
// libcurl's own reading of the environment differs (it skips HTTP_PROXY, reads ALL_PROXY, takes
// 1080 for a proxy without a port, and speaks TLS to an https:// one). None: go direct.
tessivo::Result<std::optional<ProxyAddress>> ProxySetting(std::string_view url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  const bool secure = tessivo::EqualFoldASCII(u->scheme(), "https");
  const std::string port = u->has_port() ? std::string(u->port()) : (secure ? "443" : "80");
  return ProxyFor(secure, u->host_address(), port);
}

// libcurl's form of a proxy address: the scheme, the host (bracketed when IPv6) and the port;
// the user information goes to its own options.
std::string CurlProxy(const ProxyAddress& proxy) {
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + proxy.port;
}

// One call's easy handle on a leased multi handle. Removing a finished transfer from the multi
// handle leaves its connection in the multi handle's cache; removing one cut short closes it.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // leased, not owned
  curl_slist* headers = nullptr;
  bool added = false;

  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// The reason of OpenSSL's last error on this thread, and the queue cleared.
std::string TlsReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = ERR_reason_error_string(code);
  ERR_clear_error();
  return reason != nullptr ? reason : "unreadable";
}

// A file to read: there, a regular file (or what stands for one), readable.
tessivo::Status Readable(std::string_view what, const std::string& path) {
  const std::string name = "tls: " + std::string(what) + " " + Quote(path) + ": ";
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Fail(Error(name + "is a directory"));
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return Fail(Error(name + std::strerror(errno)));
  std::fclose(f);
  return {};
}

// OpenSSL asks for the pass phrase of an encrypted key through this callback; without one set
// it would prompt on the terminal and wait there. It gives none, and notes that it was asked.
int RefusePassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

// Whether the certificate files of `o` can be used, by loading them as a connection would.
tessivo::Status CheckTlsFiles(const HttpClientOptions& o) {
  if (o.CertFile.empty() && !o.KeyFile.empty()) {
    return Fail(Error("tls: a client key (" + Quote(o.KeyFile) + ") without a certificate"));
  }
  const std::string& key = o.KeyFile.empty() ? o.CertFile : o.KeyFile;
  for (const auto& [what, path] :
       {std::pair<std::string_view, const std::string&>{"CA file", o.CAFile},
        {"client certificate", o.CertFile},
        {"client key", key}}) {
    if (path.empty()) continue;
    if (auto st = Readable(what, path); !st) return st;
  }
  if (!o.CADir.empty()) {
    DIR* dir = ::opendir(o.CADir.c_str());
    if (dir == nullptr) {
      return Fail(Error("tls: CA directory " + Quote(o.CADir) + ": " + std::strerror(errno)));
    }
    ::closedir(dir);
  }
  if (o.CAFile.empty() && o.CertFile.empty()) return {};

  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Fail(Error("tls: " + TlsReason()));
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(ctx.get(), RefusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), &asked);
  if (!o.CAFile.empty() && SSL_CTX_load_verify_file(ctx.get(), o.CAFile.c_str()) != 1) {
    return Fail(Error("tls: CA file " + Quote(o.CAFile) + ": " + TlsReason()));
  }
  if (!o.CertFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.CertFile.c_str()) != 1) {
      return Fail(Error("tls: client certificate " + Quote(o.CertFile) + ": " + TlsReason()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (asked) {
        ERR_clear_error();
        return Fail(
            Error("tls: client key " + Quote(key) + " is encrypted; give an unencrypted key"));
      }
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
        ERR_clear_error();
        return Fail(Error("tls: client key " + Quote(key) + " does not match the certificate " +
                          Quote(o.CertFile)));
      }
      return Fail(Error("tls: client key " + Quote(key) + ": " + TlsReason()));
    }
  }
  return {};
}

// The trusted authorities (when the options name any, in place of the system's store) and the
// client certificate.
void SetTls(CURL* e, const HttpClientOptions& o) {
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  if (!o.CAFile.empty() || !o.CADir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, path(o.CAFile));
    curl_easy_setopt(e, CURLOPT_CAPATH, path(o.CADir));
  }
  if (!o.CertFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, o.CertFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY, o.KeyFile.empty() ? o.CertFile.c_str() : o.KeyFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    // An empty pass phrase: a key that became encrypted after the check fails the connection
    // instead of making OpenSSL prompt on the terminal.
    curl_easy_setopt(e, CURLOPT_KEYPASSWD, "");
  }
}

bool AppendHeader(curl_slist*& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  if (next == nullptr) return false;
  list = next;
  return true;
}

}  // namespace

tessivo::Status CheckHeaderField(std::string_view name, std::string_view value) {
  // A name is an HTTP token (RFC 9110); a value never breaks the line it travels on.
  const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
  });
  if (!token) return Fail(Error("invalid header field name " + Quote(name)));
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Fail(Error("invalid header field value for " + Quote(name)));
  }
  return {};
}

// The connection caches (multi handles) of one client and its copies, and the share object of
// their name lookups and TLS sessions. Any thread: Take and Give under the pool's mutex; libcurl
// takes the share's locks itself, from whichever thread runs a transfer. Destroyed with the last
// client holding it, when no call is in progress: it closes every idle connection.
class HttpClient::Pool {
 public:
  explicit Pool(tessivo::Status files) : files_(std::move(files)) {
    GlobalInit();
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    // In a child of fork(), the connections are the parent's as well: cleaning them up could
    // write to them (a TLS close), so the child leaves them to its exit.
    if (Inherited()) return;
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  // Whether this is a child of fork() and the pool the parent's.
  bool Inherited() const { return tessivo::ForkGeneration() != generation_; }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle multi handle, the one given back last (its connections are the likeliest to be
  // alive), or a new one; null when none can be made.
  CURLM* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerCache);
    return multi;
  }

  // Keeps a multi handle for the next call, or closes it and its connections when the pool
  // already holds enough (after a burst of parallel calls).
  void Give(CURLM* multi) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleCaches) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  CURLSH* Share() const { return share_; }
  const tessivo::Status& Files() const { return files_; }

  // A multi handle taken from the pool for one call, given back when the call ends.
  class Lease {
   public:
    explicit Lease(Pool& pool) : pool_(pool), multi_(pool.Take()) {}
    ~Lease() {
      if (multi_ != nullptr) pool_.Give(multi_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURLM* Get() const { return multi_; }

   private:
    Pool& pool_;
    CURLM* const multi_;
  };

 private:
  static constexpr std::size_t kIdleCaches = 8;
  static constexpr long kConnectionsPerCache = 4;  // servers a cache stays connected to

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
  }

  const tessivo::Status files_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  CURLSH* share_ = nullptr;
  const std::uint64_t generation_ = tessivo::ForkGeneration();
  std::mutex mu_;
  std::vector<CURLM*> idle_;  // guarded by mu_
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<CookieJar> jar)
    : HttpClient(HttpClientOptions{.Timeout = timeout, .Jar = std::move(jar)}) {}

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>(CheckTlsFiles(options_))) {}

tessivo::Status HttpClient::Valid() const { return pool_->Files(); }

tessivo::Result<std::shared_ptr<HttpClient>> NewHttpClient(HttpClientOptions options) {
  auto client = std::make_shared<HttpClient>(std::move(options));
  if (auto st = client->Valid(); !st) return Fail(st.error());
  return client;
}

tessivo::Result<Response> HttpClient::Do(const Request& request) {
  const std::string prefix = OpName(request.Method) + " " + Quote(tessivo::RedactURL(request.URL));
  auto fail = [&](const Error& cause) { return Fail(Error::Wrap(prefix, cause)); };
  const tessivo::Context& ctx = request.Context;
  if (ctx.stop.stop_requested()) return fail(ErrCanceled);
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) {
    return fail(ErrDeadlineExceeded);
  }

  if (const auto& files = pool_->Files(); !files) return fail(files.error());
  if (pool_->Inherited()) return fail(ErrForked);

  // Declared before the handles, so the multi handle goes back to the pool after the easy
  // handle has left it.
  Pool::Lease lease(*pool_);
  Handles h;
  h.easy = curl_easy_init();
  h.multi = lease.Get();
  if (h.easy == nullptr || h.multi == nullptr) return fail(Error("cannot create a curl handle"));

  Headers header = request.Header;
  const std::shared_ptr<CookieJar>& jar = options_.Jar;
  if (jar) {
    if (std::string jarred = jar->Cookies(request.URL); !jarred.empty()) {
      const std::string own = header.Get("Cookie");
      header.Set("Cookie", own.empty() ? jarred : own + "; " + jarred);
    }
  }
  for (const auto& [name, value] : header.Fields()) {
    if (auto st = CheckHeaderField(name, value); !st) return fail(st.error());
    if (!AppendHeader(h.headers, value.empty() ? name + ";" : name + ": " + value)) {
      return fail(Error("out of memory"));
    }
  }

  const std::string method = request.Method.empty() ? "GET" : request.Method;
  const bool sends_body =
      !request.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // libcurl would add a form Content-Type to a body without one, and Expect: 100-continue to a
  // large one (a round trip lost with servers that ignore it).
  if (sends_body && !request.Header.Has("Content-Type")) AppendHeader(h.headers, "Content-Type:");
  if (sends_body && !request.Header.Has("Expect")) AppendHeader(h.headers, "Expect:");

  Exchange x;
  Upload upload{request.Body};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A call given up at its deadline or cancelled while a name lookup still waits for its answer
  // leaves that lookup's thread to end on its own, instead of waiting for it when the transfer
  // is removed.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  const auto proxy = ProxySetting(request.URL);
  if (!proxy) return fail(proxy.error());
  const std::string proxy_url = *proxy ? CurlProxy(**proxy) : std::string();
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
  if (*proxy && (*proxy)->has_userinfo) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, (*proxy)->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, (*proxy)->password.c_str());
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // decided above
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  if (pool_->Share() != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, pool_->Share());
  if (options_.Timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
  }
  SetTls(e, options_);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body && Idempotent(method)) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.Body.data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (sends_body) {
    // Never sent twice: the body through callbacks that refuse the rewind a second sending needs.
    // A request that has written no body (an empty one) is sent again without a rewind, so it
    // never goes over a reused connection.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &upload);
    if (request.Body.empty()) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  if (curl_multi_add_handle(h.multi, e) != CURLM_OK)
    return fail(Error("cannot start the transfer"));
  h.added = true;
  // Declared after the handles, so it is gone before they are cleaned up.
  std::stop_callback wake(ctx.stop, [multi = h.multi] { curl_multi_wakeup(multi); });

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
    if (running == 0) break;
    if (ctx.stop.stop_requested()) return fail(ErrCanceled);
    int wait_ms = 1000;
    if (ctx.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *ctx.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(ErrDeadlineExceeded);
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    mc = curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) return fail(Error(curl_multi_strerror(mc)));
  }

  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  if (upload.resend_refused) {
    return fail(Error("the connection closed before an answer came; a " + method +
                      " is not sent again, as the server may have acted on it"));
  }
  if (result != CURLE_OK) {
    return fail(Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }

  if (jar) jar->SetCookies(request.URL, x.response.Header.Values("Set-Cookie"));

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  x.response.StatusCode = static_cast<int>(code);
  // HTTP/2 has no reason phrase; give the usual one, as for "200 OK".
  if (x.response.Status.empty() || x.response.Status == std::to_string(code)) {
    x.response.Status = std::to_string(code);
    if (auto reason = ReasonPhrase(x.response.StatusCode); !reason.empty()) {
      x.response.Status.append(" ").append(reason);
    }
  }
  return std::move(x.response);
}

}  // namespace acceleration
