/*
 * Finds, checks, edits and writes HTTP/1 message heads. On the way in, CheckHead looks for the end
 * of a head in the bytes received so far and applies the size limits, using HeadEnd and LinesFit.
 * On parsed fields, HasToken and RemoveHopByHop read comma-separated lists through one shared
 * helper. On the way out, RequestHead writes a head in one call, while a ResponseHead is built in
 * call order: status line, fields, then Finish once.
 */
#include "head.hpp"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "tessivo/text.hpp"

namespace gateway {

namespace http = boost::beast::http;

namespace {

// Fields that concern a single connection and so must not be relayed to the next one.
constexpr http::field kHopByHop[] = {http::field::connection,
                                     http::field::proxy_connection,
                                     http::field::keep_alive,
                                     http::field::proxy_authenticate,
                                     http::field::proxy_authorization,
                                     http::field::te,
                                     http::field::trailer,
                                     http::field::transfer_encoding,
                                     http::field::upgrade};

// Tokens of a comma-separated header list, trimmed, empty ones skipped.
template <class F>
void ForEachToken(std::string_view list, F&& f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // Tokens are views into `list`, so a callback has to copy what it keeps for longer. "a, ,b"
    // gives a and b.
    const std::string_view token = tessivo::TrimSpace(list.substr(0, comma));
    if (!token.empty()) f(token);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// Looks through every field of that name, as a list may be spread over several lines. Whole tokens
// are compared, ignoring case: "keep-alive, Upgrade" has the token "upgrade" but not "up".
bool HasToken(const Fields& fields, http::field name, std::string_view token) {
  bool found = false;
  for (auto range = fields.equal_range(name); range.first != range.second; ++range.first) {
    ForEachToken(range.first->value(), [&](std::string_view t) {
      if (tessivo::EqualFoldASCII(t, token)) found = true;
    });
  }
  return found;
}

bool IsHopByHop(http::field name) {
  return std::find(std::begin(kHopByHop), std::end(kHopByHop), name) != std::end(kHopByHop);
}

void RemoveHopByHop(Fields& fields) {
  // The names are copied because erasing a field frees the text that the tokens point into, and
  // Connection may name itself. With "Connection: close, X-Trace", X-Trace is dropped as well.
  std::vector<std::string> named;
  for (auto range = fields.equal_range(http::field::connection); range.first != range.second;
       ++range.first) {
    ForEachToken(range.first->value(), [&](std::string_view t) { named.emplace_back(t); });
  }
  for (const auto& name : named) fields.erase(name);
  for (const http::field f : kHopByHop) fields.erase(f);
}

namespace {

void AppendFields(HeadText& out, const Fields& fields) {
  for (const auto& f : fields) {
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
}

}  // namespace

ResponseHead::ResponseHead(unsigned version, unsigned status, std::string_view reason) {
  out_.reserve(512);
  out_.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")
      .append(std::to_string(status))
      .push_back(' ');
  // An empty reason is replaced by the standard phrase for the status, such as "Not Found" for
  // 404.
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(status));
  out_.append(reason).append("\r\n");
}

ResponseHead& ResponseHead::Field(std::string_view name, std::string_view value) {
  out_.append(name).append(": ").append(value).append("\r\n");
  return *this;
}

// The parameter type is qualified because inside the class the name Fields means this method.
ResponseHead& ResponseHead::Fields(const gateway::Fields& fields) {
  AppendFields(out_, fields);
  return *this;
}

// Moves the text out, so this has to be the last call on the object. No Content-Length is added
// for the body; the caller sets it as a field.
HeadText ResponseHead::Finish(std::string_view body) {
  out_.append("\r\n").append(body);
  return std::move(out_);
}

HeadText RequestHead(const RequestHeader& req) {
  HeadText out;
  out.reserve(512);
  out.append(req.method_string()).push_back(' ');
  // The version is written as HTTP/1.1 whatever version the request itself carries.
  out.append(req.target()).append(" HTTP/1.1\r\n");
  AppendFields(out, req);
  out.append("\r\n");
  return out;
}

// Returns nullopt while more bytes are needed. `scanned` carries the search position from one call
// to the next, so it must start at 0 for each new head.
std::optional<HeadStatus> CheckHead(const boost::beast::flat_buffer& buffer, size_t limit,
                                    size_t& scanned) {
  const auto bytes = buffer.data();
  const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = HeadEnd(data, scanned);
  if (end != std::string_view::npos) {
    // The blank line's up to four bytes are not charged to the limit: with a limit of 100, an end
    // at 104 passes and one at 105 is too large.
    return end > limit + 4 || !LinesFit(data.substr(0, end)) ? HeadStatus::kTooLarge
                                                             : HeadStatus::kComplete;
  }
  if (data.size() > limit) return HeadStatus::kTooLarge;
  // The blank line may arrive in pieces, so the last three bytes are searched again: after 10
  // bytes the next search starts at 7.
  scanned = data.size() >= 3 ? data.size() - 3 : 0;
  return std::nullopt;
}

// Returns the offset just past the blank line, which may end in a bare LF or in CRLF. For
// "A\r\n\r\n" that is 5.
size_t HeadEnd(std::string_view data, size_t from) {
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// Starts at the first line break, so the request or status line is not measured. A line's length
// includes its CR.
bool LinesFit(std::string_view head) {
  size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t end = head.find('\n', start + 1);
    const size_t len = (end == std::string_view::npos ? head.size() : end) - start - 1;
    if (len > kMaxFieldLine) return false;
    start = end;
  }
  return true;
}

// A line that begins with a space or tab continues the field before it, the old folded form.
bool HasContinuationLine(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i + 1 < head.size() && (head[i + 1] == ' ' || head[i + 1] == '\t')) return true;
  }
  return false;
}

// The text is formatted at most once for each second and thread. The view points into the thread's
// own buffer, which a later call overwrites, so copy it to keep it.
std::string_view HttpDate() {
  thread_local std::time_t made = -1;
  thread_local char text[32];
  thread_local size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Day and month names by hand: strftime's follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A date with a four-digit year takes 29 characters, which fits the 32 bytes with the
    // terminating null.
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    made = now;
  }
  return {text, len};
}

}  // namespace gateway
