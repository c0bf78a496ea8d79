/*
 * Reads S3 objects through libcurl and streams their bodies through a bounded buffer.
 * Client::GetObject builds the URL, gets credentials and has Object::Start run the transfer until
 * the answer's head is in; Object::Read then moves the same transfer on as the caller asks for
 * bytes. Both do so through Pump, inside which libcurl calls OnHeader and OnData on the caller's
 * thread. An Object uses its Client's multi handle up to its destructor, so it must be destroyed
 * before the Client. On top of this, resolve and checksum read one small object each and parse it.
 */
#include "storage.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "release.hpp"
#include "tessivo/text.hpp"

namespace hoister {
namespace {

using tessivo::Error;
using tessivo::Fail;
using tessivo::Result;

// How much of a body is held before the transfer is paused for the reader to catch up.
constexpr size_t kHighWater = 256 * 1024;
// libcurl's receive buffer: large pieces for large objects.
constexpr long kReceiveBuffer = 256 * 1024;
// Of an error answer, this much is kept for its code and message.
constexpr size_t kErrorBodyLimit = 64 * 1024;

// A host name label, as S3 allows it for a bucket on its virtual host.
bool VirtualHostable(std::string_view bucket) {
  // A dot is refused too, which sends such a bucket to the path-style URL on AWS: the wildcard
  // certificate of the virtual hosts covers a single label.
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  for (const char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return bucket.front() != '-' && bucket.back() != '-';
}

// Replaces the five named entities in one pass, so text that a replacement yields is not decoded
// again: "&amp;lt;" becomes "&lt;", not "<". Any other "&", such as that of a numeric reference,
// stays as written.
std::string XMLText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // Stops on the entity's last character, because the loop's own increment steps past it.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back('&');
  }
  return out;
}

// The text of the first <name> element of an S3 error document.
std::string XMLField(std::string_view body, std::string_view name) {
  // A plain text search: an opening tag with attributes does not match, and a missing or unclosed
  // element gives an empty string.
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const size_t a = body.find(open);
  if (a == std::string_view::npos) return {};
  const size_t from = a + open.size();
  const size_t b = body.find(close, from);
  if (b == std::string_view::npos) return {};
  return XMLText(body.substr(from, b - from));
}

// Reads up to the small-object limit of the object's body.
Result<std::string> ReadSmall(Object& object) {
  std::string body(kSmallObjectLimit, '\0');
  size_t got = 0;
  // One Read may give less than was asked for, so only 0 means the end. A body longer than the
  // limit is cut there without an error.
  while (got < body.size()) {
    auto n = object.Read(body.data() + got, body.size() - got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  body.resize(got);
  return body;
}

}  // namespace

std::string EncodeKey(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (const char ch : key) {
    // Unsigned, because the shifts below index kHex: the byte 0xC3 has to give 12 and 3, for
    // "%C3", where a negative char would index before the table.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> EndpointOverride() {
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}) {
    // A variable with an empty value is passed over like an unset one, and the next name gets its
    // turn.
    if (std::string v = Env(name); !v.empty()) return v;
  }
  return std::nullopt;
}

// ---- Object

Object::~Object() {
  wake_.reset();  // no wake from another thread once the transfer is going
  // libcurl wants the easy handle out of the multi handle before its cleanup. The header list and
  // the error buffer it points to are members, so they last until this body has run.
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
}

size_t Object::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Object*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // the end of the final answer's head, not of an interim one
      self->status_ = code;
      self->head_done_ = true;
    }
  }
  // Any count other than the full length would make libcurl abort the transfer.
  return len;
}

size_t Object::OnData(char* data, size_t size, size_t n, void* user) {
  auto* self = static_cast<Object*>(user);
  const size_t len = size * n;
  // OnHeader has set the status by the time body bytes come. An error body past its limit is
  // dropped but still reported as taken, so that the transfer can reach its end.
  if (self->status_ < 200 || self->status_ > 299) {
    const size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, self->error_body_.size());
    self->error_body_.append(data, std::min(room, len));
    return len;
  }
  // The check comes before the append, so the unread bytes can pass the mark by one piece. After a
  // pause libcurl keeps this piece and delivers it again, which is why nothing of it may be stored
  // here.
  if (self->buf_.size() - self->off_ >= kHighWater) {
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->buf_.append(data, len);
  return len;
}

tessivo::Status Object::Start(CURLM* multi, const std::string& url, const std::string& region,
                              const Credentials& creds, const std::string& what) {
  easy_ = curl_easy_init();
  if (!easy_) return Fail("curl: cannot start a transfer");
  sigv4_ = "aws:amz:" + region + ":s3";
  // S3 wants this header in a signed request; the value says that the signature does not cover a
  // body hash.
  headers_.Add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!creds.SessionToken.empty()) headers_.Add("x-amz-security-token: " + creds.SessionToken);

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the key as written: "." and ".." are names
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(e, CURLOPT_USERNAME, creds.AccessKeyID.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, creds.SecretAccessKey.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail_);
  SetCommonOptions(e);
  // Set after SetCommonOptions, since the last value given to libcurl is the one that holds.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, RemainingMs(ctx_));
  if (curl_multi_add_handle(multi, easy_) != CURLM_OK) {
    curl_easy_cleanup(easy_);
    // Cleared so that the destructor does not clean up the handle a second time.
    easy_ = nullptr;
    return Fail("curl: cannot start a transfer");
  }
  multi_ = multi;
  // If the stop was already requested, the callback runs right here; the wakeup then ends the next
  // poll early. curl_multi_wakeup may be called from another thread, which a stop request needs.
  wake_.emplace(ctx_.stop, Wake{multi});

  while (!head_done_ && !done_) {
    if (ctx_.Done()) return Fail(TransferError(ctx_, CURLE_OPERATION_TIMEDOUT, nullptr));
    Pump();
  }
  // The transfer ended without a final head. If libcurl calls that a success, it is reported as an
  // empty answer, so that this path cannot pass for one.
  if (!head_done_) {
    return Fail(TransferError(ctx_, result_ == CURLE_OK ? CURLE_GOT_NOTHING : result_, detail_));
  }
  if (status_ >= 200 && status_ <= 299) return {};

  // A refusal: its document says why.
  while (!done_ && !ctx_.Done()) Pump();
  // When time runs out before the document is complete, the search works on what has arrived. A
  // field that is not found is left out, and the status is there in any case: "HTTP 403:
  // AccessDenied: Access Denied", or just "HTTP 403".
  const std::string code = XMLField(error_body_, "Code");
  const std::string message = XMLField(error_body_, "Message");
  std::string text = "S3 GetObject " + what + ": HTTP " + std::to_string(status_);
  if (!code.empty()) text += ": " + code;
  if (!message.empty()) text += ": " + message;
  return Fail(std::move(text));
}

void Object::Pump() {
  // Taken before libcurl runs, to tell afterwards whether the callbacks brought anything. If they
  // did, Pump returns without waiting, so that the caller can use it.
  const size_t before = buf_.size() + error_body_.size();
  const bool head_before = head_done_;
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  // A paused transfer must not wait either: it goes on only after Read has emptied the buffer and
  // resumed it.
  if (done_ || paused_ || head_done_ != head_before || buf_.size() + error_body_.size() != before) {
    return;
  }
  // Waits a second at most, or less when the deadline is nearer; socket activity or a stop ends
  // the wait sooner.
  long wait = 1000;
  if (ctx_.deadline) wait = std::min(wait, RemainingMs(ctx_));
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait), nullptr);
}

Result<size_t> Object::Read(char* buf, size_t cap) {
  // Buffered bytes go out before the end, a failure or a passed deadline is looked at, so a
  // transfer that breaks off still hands over what it had received.
  while (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
    if (done_) {
      if (result_ != CURLE_OK) return Fail(TransferError(ctx_, result_, detail_));
      return 0;
    }
    if (ctx_.Done()) return Fail(TransferError(ctx_, CURLE_OPERATION_TIMEDOUT, nullptr));
    if (paused_) {
      // Cleared before the call, as OnData may run inside it and pause again; clearing it
      // afterwards would lose that pause.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over the held piece at once
      continue;
    }
    Pump();
  }
  // `cap` must be above 0, or the 0 returned would look like the end of the body.
  const size_t n = std::min(cap, buf_.size() - off_);
  std::memcpy(buf, buf_.data() + off_, n);
  off_ += n;
  return n;
}

std::optional<uint64_t> Object::Size() const {
  curl_off_t length = -1;
  // libcurl reports -1 for a length the answer did not give.
  if (!head_done_ ||
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(length);
}

// ---- Client

Client::Client(std::string region, std::optional<std::string> endpoint, SharedConfig shared)
    : region_(std::move(region)), endpoint_(std::move(endpoint)), credentials_(std::move(shared)) {
  // May come back null; GetObject checks for that before it uses the handle.
  multi_ = curl_multi_init();
}

Client::~Client() {
  if (multi_) curl_multi_cleanup(multi_);
}

std::string Client::ObjectURL(const std::string& bucket, const std::string& key) const {
  if (endpoint_) {
    // Trailing slashes go, or the path would start with "//", which CURLOPT_PATH_AS_IS would send
    // unchanged.
    std::string base = *endpoint_;
    while (base.ends_with('/')) base.pop_back();
    return base + "/" + EncodeKey(bucket) + "/" + EncodeKey(key);
  }
  if (VirtualHostable(bucket)) {
    return "https://" + bucket + ".s3." + region_ + ".amazonaws.com/" + EncodeKey(key);
  }
  return "https://s3." + region_ + ".amazonaws.com/" + EncodeKey(bucket) + "/" + EncodeKey(key);
}

Result<std::unique_ptr<Object>> Client::GetObject(const tessivo::Context& ctx,
                                                  const std::string& bucket,
                                                  const std::string& key) {
  if (!multi_) return Fail("curl: cannot start a transfer");
  auto creds = credentials_.Get(ctx);
  if (!creds) return Fail(creds.error());
  // Object's constructor is private and open to Client as a friend, which std::make_unique is not.
  // If Start fails, the pointer's destructor takes the transfer off the multi handle.
  std::unique_ptr<Object> object(new Object(ctx));
  if (auto st = object->Start(multi_, ObjectURL(bucket, key), region_, *creds,
                              "s3://" + bucket + "/" + key);
      !st) {
    return Fail(st.error());
  }
  return object;
}

Result<std::shared_ptr<Client>> client(const tessivo::Context&, const std::string& region) {
  CurlInit();
  const std::string what = "load aws config for " + region;
  if (region.empty()) return Fail(Error::Wrap(what, Error("the region is empty")));
  auto shared = LoadSharedConfig();
  if (!shared) return Fail(Error::Wrap(what, shared.error()));
  auto endpoint = EndpointOverride();
  // ObjectURL puts the bucket and key straight after this value, so a bare host name is refused
  // here and not at the first read.
  if (endpoint && !endpoint->starts_with("http://") && !endpoint->starts_with("https://")) {
    return Fail(Error::Wrap(what, Error("endpoint " + tessivo::Quote(*endpoint) +
                                        " is not an http:// or https:// URL")));
  }
  return std::make_shared<Client>(region, std::move(endpoint), std::move(*shared));
}

Result<std::string> resolve(const tessivo::Context& ctx, Client& c, const std::string& bucket,
                            const std::string& key) {
  auto object = c.GetObject(ctx, bucket, key);
  if (!object) return Fail(object.error());
  auto body = ReadSmall(**object);
  object->reset();  // closed on every path
  if (!body) return Fail(body.error());
  return ParsePointer(*body);
}

Result<std::string> checksum(const tessivo::Context& ctx, Client& c, const std::string& bucket,
                             const std::string& key) {
  auto object = c.GetObject(ctx, bucket, key);
  if (!object) return Fail(object.error());
  // The body is a string of its own, so the object can be closed before the parsing. Closing also
  // gives up whatever lies past the limit.
  auto body = ReadSmall(**object);
  object->reset();
  if (!body) return Fail(body.error());
  return parseChecksum(*body);
}

}  // namespace hoister
