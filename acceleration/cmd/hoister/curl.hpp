// The installer's HTTP on libcurl: small exchanges held in memory (the credential endpoints) and
// the shared pieces of every transfer (process set-up, header lists, the deadline).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace hoister {

// Sets libcurl up for the process, once; safe to call from anywhere before a transfer.
void CurlInit();

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A curl header list.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }
  void Add(const std::string& line) { list_ = curl_slist_append(list_, line.c_str()); }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The options every transfer of this program takes. No signals (several threads). And
// CURLOPT_QUICK_EXIT: a transfer ended by the deadline while its name lookup still runs leaves
// the lookup's thread behind instead of waiting for it on cleanup, which the resolver's own
// time-out (30 s and more, per name server and attempt) would otherwise hold well past the
// deadline. The thread ends with its lookup, or with the process.
void SetCommonOptions(CURL* e);

// Milliseconds left before the context's deadline, at least 1; 0 when it has none.
long RemainingMs(const tessivo::Context& ctx);

// The error of a failed transfer. A transfer stopped by the deadline reads as the deadline.
tessivo::Error TransferError(const tessivo::Context& ctx, CURLcode code, const char* detail);

// One HTTP exchange whose answer is small.
struct Exchange {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  long timeout_ms = 0;          // of this exchange, within the context's deadline; 0: none
  long connect_timeout_ms = 0;  // 0: libcurl's own
  size_t limit = 64 * 1024;     // of the body kept; the rest is dropped
};

struct Answer {
  long status = 0;
  std::string body;
};

// Runs the exchange under the context. Any answer, whatever its status, is a success here.
tessivo::Result<Answer> Fetch(const tessivo::Context& ctx, const Exchange& ex);

}  // namespace hoister
