#include "curl.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace hoister {

void CurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void SetCommonOptions(CURL* e) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
}

long RemainingMs(const tessivo::Context& ctx) {
  if (!ctx.deadline) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *ctx.deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

tessivo::Error TransferError(const tessivo::Context& ctx, CURLcode code, const char* detail) {
  if (ctx.stop.stop_requested()) return tessivo::Error("context canceled");
  // A transfer's time limit is what was left of the deadline, and libcurl's clock may end it
  // a few milliseconds before ours does.
  constexpr auto kSlack = std::chrono::milliseconds(100);
  if (ctx.deadline && (code == CURLE_OPERATION_TIMEDOUT || ctx.Done()) &&
      std::chrono::steady_clock::now() + kSlack >= *ctx.deadline) {
    return tessivo::Error("context deadline exceeded");
  }
  std::string message = detail && *detail ? detail : curl_easy_strerror(code);
  return tessivo::Error(std::move(message));
}

namespace {

struct Sink {
  std::string* body;
  size_t limit;
};

size_t Keep(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->body->size() < sink->limit) {
    sink->body->append(data, std::min(len, sink->limit - sink->body->size()));
  }
  return len;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const tessivo::Context*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

tessivo::Result<Answer> Fetch(const tessivo::Context& ctx, const Exchange& ex) {
  CurlInit();
  if (ctx.Done()) return tessivo::Fail(TransferError(ctx, CURLE_OPERATION_TIMEDOUT, nullptr));
  Easy easy(curl_easy_init());
  if (!easy) return tessivo::Fail("curl: cannot start a transfer");
  CURL* e = easy.get();
  Answer answer;
  Sink sink{&answer.body, ex.limit};
  char detail[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const auto& h : ex.headers) headers.Add(h);

  curl_easy_setopt(e, CURLOPT_URL, ex.url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
  if (ex.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail);
  SetCommonOptions(e);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  long timeout = RemainingMs(ctx);
  if (ex.timeout_ms > 0) timeout = timeout > 0 ? std::min(timeout, ex.timeout_ms) : ex.timeout_ms;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout);
  if (ex.connect_timeout_ms > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ex.connect_timeout_ms);

  const CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) return tessivo::Fail(TransferError(ctx, rc, detail));
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace hoister
