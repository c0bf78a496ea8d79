/*
 * Writes the answer to one request, framed to suit the client's HTTP version, and keeps track of
 * whether the connection can carry another. Local and Refuse send a complete answer in one write;
 * a relayed one goes through Start, then Send for its pieces, then Finish, or Cut when it can't be
 * completed. Start only builds the head: the first Send or Finish writes it, along with the bytes
 * it was given. Local and Start both get their framing from FrameAnswer. A failed write clears
 * keep_alive_, which later answers start from.
 */
#include "reply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdio>

#include "head.hpp"

namespace gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// The order of the tests matters: HEAD, 204 and 304 win over a known length, so a HEAD answer of
// length 500 still has no body. Otherwise a known length is kept, and only an unknown one depends
// on the client's version.
Framing FrameAnswer(const AnswerShape& shape) {
  Framing f;
  if (shape.status == 101) {
    f.kind = Framing::kSwitch;
    return f;
  }
  if (shape.status >= 100 && shape.status < 200) {
    f.kind = shape.client_version == 10 ? Framing::kSkipped : Framing::kInterim;
    f.keep_alive = true;  // the final answer decides
    return f;
  }
  // Any one of these closes the connection. Unread request bytes would otherwise be taken for the
  // start of the next request.
  bool close = !shape.client_keeps_alive || shape.closing || shape.request_unread;
  const bool bodiless = shape.head_request || shape.status == 204 || shape.status == 304;
  if (bodiless) {
    // The answer to HEAD says how the GET's body would have been framed.
    f.say_chunked = shape.head_request && shape.chunked && shape.client_version != 10;
  } else if (shape.length) {
    f.body = Framing::kLength;
  } else if (shape.client_version != 10) {
    f.body = Framing::kChunked;
  } else {
    f.body = Framing::kUntilClose;  // an HTTP/1.0 client learns the end from the closed connection
    close = true;
  }
  f.keep_alive = !close;
  return f;
}

Reply::Reply(boost::beast::tcp_stream& client, unsigned client_version, bool head_request,
             bool client_keeps_alive, bool closing)
    : client_(client),
      version_(client_version == 10 ? 10 : 11),
      head_request_(head_request),
      client_keeps_alive_(client_keeps_alive),
      closing_(closing),
      keep_alive_(client_keeps_alive && !closing) {}

// Takes views only, so the caller must keep both the head and the piece alive until the write
// completes.
asio::awaitable<bool> Reply::Write(std::string_view head, asio::const_buffer piece) {
  const std::array<asio::const_buffer, 2> bytes = {asio::buffer(head), piece};
  auto [ec, n] = co_await asio::async_write(client_, bytes, asio::as_tuple(asio::use_awaitable));
  if (ec) keep_alive_ = false;
  co_return !ec;
}

asio::awaitable<void> Reply::Local(http::status status, std::string_view content_type,
                                   std::string_view body, bool retry_after, bool request_unread) {
  AnswerShape shape;
  shape.client_version = version_;
  shape.head_request = head_request_;
  shape.status = static_cast<unsigned>(status);
  shape.length = body.size();
  // Passes the running state, not the client's original wish, so a connection given up earlier
  // isn't offered again.
  shape.client_keeps_alive = keep_alive_;
  shape.closing = closing_;
  shape.request_unread = request_unread;
  const Framing f = FrameAnswer(shape);
  ResponseHead head(version_, shape.status);
  head.Field("Content-Type", content_type).Field("Date", HttpDate());
  if (retry_after) head.Field("Retry-After", "1");
  // Set before the body is dropped for HEAD: a 21-byte body is still announced as 21, while
  // body_bytes_ records 0.
  head.Field("Content-Length", std::to_string(body.size()));
  if (!f.keep_alive) {
    // Persistence is the default in HTTP/1.1 and has to be stated in HTTP/1.0, so only the
    // exception to each is written.
    head.Field("Connection", "close");
  } else if (version_ == 10) {
    head.Field("Connection", "keep-alive");
  }
  keep_alive_ = f.keep_alive;
  status_ = shape.status;
  // The answer to HEAD says how long the body would be, and has none.
  if (head_request_) body = {};
  body_bytes_ = body.size();
  const HeadText out = head.Finish();
  co_await Write(out, asio::buffer(body));
}

// Bypasses FrameAnswer: the answer is always HTTP/1.1, carries its body and closes, whatever the
// constructor was told about the request.
asio::awaitable<void> Reply::Refuse(http::status status, std::string_view body) {
  keep_alive_ = false;
  status_ = static_cast<unsigned>(status);
  body_bytes_ = body.size();
  const HeadText out = ResponseHead(11, status_)
                           .Field("Date", HttpDate())
                           .Field("Content-Type", "text/plain; charset=utf-8")
                           .Field("Connection", "close")
                           .Field("Content-Length", std::to_string(body.size()))
                           .Finish();
  co_await Write(out, asio::buffer(body));
}

asio::awaitable<bool> Reply::Interim(const ResponseHeader& res) {
  // Skipping counts as success, so the relay goes on to read the next answer.
  if (version_ == 10) co_return true;  // HTTP/1.0 knows no interim answers
  const HeadText out = ResponseHead(11, res.result_int(), res.reason()).Fields(res).Finish();
  co_return co_await Write(out, {});
}

asio::awaitable<bool> Reply::Switch(const ResponseHeader& res) {
  // After a 101 the connection no longer speaks HTTP, so it can't take another request.
  keep_alive_ = false;
  status_ = 101;
  const HeadText out = ResponseHead(11, 101, res.reason()).Fields(res).Finish();
  co_return co_await Write(out, {});
}

Framing Reply::Start(http::response<http::buffer_body, Fields>& res, std::optional<uint64_t> length,
                     bool chunked, std::string_view trailer) {
  AnswerShape shape;
  shape.client_version = version_;
  shape.head_request = head_request_;
  shape.status = res.result_int();
  shape.length = length;
  shape.chunked = chunked;
  shape.client_keeps_alive = keep_alive_;
  shape.closing = closing_;
  framing_ = FrameAnswer(shape);
  switch (framing_.body) {
    case Framing::kLength:
      res.content_length(*length);
      break;
    case Framing::kChunked:
      res.chunked(true);
      // The announcement is repeated only if the router's body was chunked too, since otherwise
      // there are no trailer fields to pass on.
      if (chunked && !trailer.empty()) res.set(http::field::trailer, trailer);
      break;
    case Framing::kNone:
      if (framing_.say_chunked) res.chunked(true);
      break;
    case Framing::kUntilClose:
      break;
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  // The version goes first because Beast's keep_alive picks the Connection field by it: "close"
  // for 1.1, "keep-alive" for 1.0.
  res.version(version_);
  res.keep_alive(framing_.keep_alive);
  keep_alive_ = framing_.keep_alive;
  status_ = shape.status;
  head_ = ResponseHead(version_, shape.status, res.reason()).Fields(res).Finish();
  return framing_;
}

// Send and Finish are on every relayed answer's path: they write without a further coroutine
// of their own.
asio::awaitable<bool> Reply::Send(asio::const_buffer piece) {
  // Taking the head out of the member makes it go out once; the local copy stays alive in this
  // frame during the write.
  const HeadText head = std::move(head_);
  head_.clear();
  char size[24];
  size_t size_len = 0;
  // An empty piece gets no size line, because a chunk of size 0 would end the body; Send({}) thus
  // pushes out the head alone. A 26-byte piece goes out as "1a\r\n", the bytes, then "\r\n".
  if (framing_.body == Framing::kChunked && piece.size() > 0) {
    size_len = static_cast<size_t>(std::snprintf(size, sizeof size, "%zx\r\n", piece.size()));
  }
  const std::array<asio::const_buffer, 4> bytes = {asio::buffer(head), asio::buffer(size, size_len),
                                                   piece,
                                                   asio::buffer("\r\n", size_len > 0 ? 2 : 0)};
  auto [ec, n] = co_await asio::async_write(client_, bytes, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    keep_alive_ = false;
    co_return false;
  }
  // Counts body bytes only, without head or chunk framing, and only after the whole write
  // succeeded.
  body_bytes_ += piece.size();
  co_return true;
}

asio::awaitable<bool> Reply::Finish(std::string_view last_chunk) {
  const HeadText head = std::move(head_);
  head_.clear();
  // The relay passes a last chunk even when the client is HTTP/1.0 and its body ends with the
  // connection; written there, it would read as part of the body.
  if (framing_.body != Framing::kChunked) last_chunk = {};
  // A head still held here belongs to an answer that had no Send, such as one without a body, and
  // is written now.
  if (head.empty() && last_chunk.empty()) co_return true;
  const std::array<asio::const_buffer, 2> bytes = {asio::buffer(head), asio::buffer(last_chunk)};
  auto [ec, n] = co_await asio::async_write(client_, bytes, asio::as_tuple(asio::use_awaitable));
  if (ec) keep_alive_ = false;
  co_return !ec;
}

// Shutting down both directions lets the client see the body end early. The error is ignored
// because the socket may already be disconnected.
void Reply::Cut() {
  keep_alive_ = false;
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(client_).socket().shutdown(asio::ip::tcp::socket::shutdown_both,
                                                            ignored);
}

}  // namespace gateway
