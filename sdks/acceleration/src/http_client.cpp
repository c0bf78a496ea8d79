// The default HttpRequestDoer on libcurl. Each call has its own easy handle, driven through its
// own multi handle so that a cancelled context wakes the wait at once (curl_multi_wakeup) and a
// deadline bounds it.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>

#include "acceleration/http.hpp"
#include "acceleration/proxy.hpp"
#include "tessivo/text.hpp"

namespace acceleration {

namespace {
constinit tessivo::Error::Sentinel kCanceled("context canceled");
constinit tessivo::Error::Sentinel kDeadlineExceeded("context deadline exceeded");
}  // namespace
constinit const tessivo::Error ErrCanceled(kCanceled);
constinit const tessivo::Error ErrDeadlineExceeded(kDeadlineExceeded);

namespace {

using tessivo::Quote;
using tessivo::Error;
using tessivo::Fail;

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
    x->response.Status =
        space == std::string_view::npos ? "" : std::string(tessivo::TrimASCII(line.substr(space), " \t\r\n"));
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

// The proxy for this URL by the rule the router socket follows too (acceleration/proxy.hpp):
// libcurl's own reading of the environment differs (it skips HTTP_PROXY, reads ALL_PROXY).
// Empty text tells libcurl to go direct.
std::string ProxySetting(std::string_view url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return {};
  const bool secure = tessivo::EqualFoldASCII(u->scheme(), "https");
  const std::string port = u->has_port() ? std::string(u->port()) : (secure ? "443" : "80");
  return ProxyFromEnvironment(secure, u->host_address(), port);
}

struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;

  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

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

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::shared_ptr<CookieJar> jar)
    : timeout_(timeout), jar_(std::move(jar)) {}

tessivo::Result<Response> HttpClient::Do(const Request& request) {
  const std::string prefix = OpName(request.Method) + " " + Quote(tessivo::RedactURL(request.URL));
  auto fail = [&](const Error& cause) { return Fail(Error::Wrap(prefix, cause)); };
  const tessivo::Context& ctx = request.Context;
  if (ctx.stop.stop_requested()) return fail(ErrCanceled);
  if (ctx.deadline && std::chrono::steady_clock::now() >= *ctx.deadline) {
    return fail(ErrDeadlineExceeded);
  }

  GlobalInit();
  Handles h;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (h.easy == nullptr || h.multi == nullptr) return fail(Error("cannot create a curl handle"));

  Headers header = request.Header;
  if (jar_) {
    if (std::string jarred = jar_->Cookies(request.URL); !jarred.empty()) {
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
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const std::string proxy = ProxySetting(request.URL);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // decided above
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers);
  if (timeout_.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  }
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.Body.data());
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
  if (result != CURLE_OK) {
    return fail(Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
  }

  if (jar_) jar_->SetCookies(request.URL, x.response.Header.Values("Set-Cookie"));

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
