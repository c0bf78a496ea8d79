// Message heads: read whole before they are parsed, so that what the parser cannot hold is
// refused as an answer rather than met as an exception; and written by hand, the one way the
// gateway writes a head, whether it relays the router's answer or answers itself.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "fields.hpp"

namespace gateway {

enum class HeadStatus {
  kComplete,  // the buffer holds the whole head
  kTooLarge,  // over the size limit, or a line longer than a header field may be
  kFailed,    // the stream failed or ended first; see the error
};

struct HeadRead {
  HeadStatus status;
  boost::system::error_code error;
  size_t read = 0;  // bytes read from the stream by this call
};

// Longest header line the parser can store (its fields are limited to 16-bit sizes).
inline constexpr size_t kMaxFieldLine = 65533;

// The length of the head at the start of `data` including its blank line, or npos while it is
// incomplete. The search for its end starts at `from`.
size_t HeadEnd(std::string_view data, size_t from);

// Whether every line after the start line fits a header field.
bool LinesFit(std::string_view head);

// Whether a line after the start line begins with a space or a tab: the obsolete line folding
// of a field value, or white space before the first field.
bool HasContinuationLine(std::string_view head);

// The current time as an HTTP Date header value ("Tue, 15 Dec 2026 10:28:53 GMT"). Made once a
// second per thread, so every answer can carry one at no cost.
std::string_view HttpDate();

// A response head, written field by field in the order given. Used for every answer the gateway
// writes: relayed, refused or its own. A value for one task's use: no I/O, no lock.
class ResponseHead {
 public:
  // The status line, "HTTP/1.0" for a `version` of 10 and "HTTP/1.1" otherwise; an empty
  // `reason` is the status's usual one.
  ResponseHead(unsigned version, unsigned status, std::string_view reason = {});

  ResponseHead& Field(std::string_view name, std::string_view value);
  // Every field of `fields`, in their order.
  ResponseHead& Fields(const gateway::Fields& fields);

  // The head with its blank line, and `body` after it. Leaves the writer empty.
  HeadText Finish(std::string_view body = {});

 private:
  HeadText out_;
};

// Whether any value of the comma-separated list header `name` holds `token` (in any case).
bool HasToken(const Fields& fields, boost::beast::http::field name, std::string_view token);

// Whether `name` is one of the headers that concern a single hop and never cross.
bool IsHopByHop(boost::beast::http::field name);

// Removes the hop-by-hop headers, those named in Connection first: from a request before it goes
// to the router, and from the router's answers before they go to the client.
void RemoveHopByHop(Fields& fields);

// A request head as it goes to the router: always HTTP/1.1.
HeadText RequestHead(const RequestHeader& req);

// Whether the bytes in `buffer` hold a complete head of at most `limit` bytes (kComplete), one
// too large (kTooLarge), or not yet a whole head (nothing). The search for the head's end starts
// at `scanned`, which is then moved past what was searched.
std::optional<HeadStatus> CheckHead(const boost::beast::flat_buffer& buffer, size_t limit,
                                    size_t& scanned);

// Parses the head at the start of `buffer` into `parser` without reading, consuming its bytes:
// the error the parser met, or none. Nothing when the parser wants more than is buffered (the
// caller then reads it as usual).
template <class Parser>
std::optional<boost::system::error_code> ParseBufferedHead(Parser& parser,
                                                           boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) return std::nullopt;
    if (ec) return ec;
    if (used == 0) return std::nullopt;
  }
  return ec;
}

// Reads from `stream` into `buffer` until it holds a complete head, at most `limit` bytes of it,
// then checks each line's length.
template <class Stream>
boost::asio::awaitable<HeadRead> ReadWholeHead(Stream& stream, boost::beast::flat_buffer& buffer,
                                               size_t limit) {
  HeadRead result{HeadStatus::kComplete, {}, 0};
  size_t scanned = 0;
  for (;;) {
    if (const auto status = CheckHead(buffer, limit, scanned)) {
      result.status = *status;
      co_return result;
    }
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(16 * 1024), boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    result.read += n;
    if (ec) {
      result.status = HeadStatus::kFailed;
      result.error = ec;
      co_return result;
    }
  }
}

}  // namespace gateway
