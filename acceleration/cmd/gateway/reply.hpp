// What a client connection is sent: every byte of every answer goes through one Reply, which
// frames it and decides whether the connection serves another request after it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fields.hpp"

namespace gateway {

// What the framing of an answer depends on: the request and the answer's head.
struct AnswerShape {
  unsigned client_version = 11;  // the request's HTTP version: 10 or 11
  bool head_request = false;     // the request is HEAD: the answer has no body
  unsigned status = 200;
  std::optional<uint64_t> length;  // the answer's Content-Length, when it has one
  bool chunked = false;            // the answer came chunked (from the router)
  bool client_keeps_alive = true;  // the request lets the connection stay open
  bool closing = false;            // the server is stopping
  bool request_unread = false;     // the request's body will not be read: close after
};

// How an answer goes to the client.
struct Framing {
  enum Kind {
    kInterim,  // an interim answer (1xx but 101), passed on
    kSkipped,  // an interim answer an HTTP/1.0 client does not know: not sent
    kSwitch,   // 101: the connection becomes a tunnel after the head
    kFinal,    // the final answer
  } kind = kFinal;
  enum Body {
    kNone,        // no body (HEAD, 204, 304); the head may still say how a GET would be framed
    kLength,      // Content-Length
    kChunked,     // chunked, trailers after the last chunk
    kUntilClose,  // the body ends when the connection closes (HTTP/1.0 client, length unknown)
  } body = kNone;
  bool say_chunked = false;  // kNone: the head still says "Transfer-Encoding: chunked"
  bool keep_alive = false;   // the connection serves another request after the answer
};

// The framing of an answer of `shape`. Pure.
Framing FrameAnswer(const AnswerShape& shape);

// The one writer to a client connection for one request. Made by the server's connection task for
// each request and used only by that task (the handler's calls included), on the connection's
// loop; it refers to the connection's stream and owns nothing else. Each write waits, without
// blocking the loop, for the client to take the bytes; a failed write makes the connection close.
class Reply {
 public:
  Reply(boost::beast::tcp_stream& client, unsigned client_version, bool head_request,
        bool client_keeps_alive, bool closing);

  // An answer made here, of known length: `content_type` and `body` (left out for HEAD), with
  // Date, and Retry-After: 1 when asked. `request_unread`: the request's body will not be read,
  // so the connection closes after the answer.
  boost::asio::awaitable<void> Local(boost::beast::http::status status,
                                     std::string_view content_type, std::string_view body,
                                     bool retry_after, bool request_unread);

  // A head refused before it could be read whole or parsed: HTTP/1.1, a text body, and the
  // connection closes after it.
  boost::asio::awaitable<void> Refuse(boost::beast::http::status status, std::string_view body);

  // An interim answer (1xx but 101): passed on unless the client speaks HTTP/1.0. False when the
  // write failed.
  boost::asio::awaitable<bool> Interim(const ResponseHeader& res);

  // The router's switch to another protocol, head only; the connection is the tunnel's from now
  // on. False when the write failed.
  boost::asio::awaitable<bool> Switch(const ResponseHeader& res);

  // Frames the router's final answer: its hop-by-hop fields are gone already; this sets its
  // framing fields, Date when missing, the client's version and Connection. The head goes out
  // with the first Send, or with Finish. `trailer` is what the router announced in Trailer, said
  // again when the body goes out chunked.
  Framing Start(boost::beast::http::response<boost::beast::http::buffer_body, Fields>& res,
                std::optional<uint64_t> length, bool chunked, std::string_view trailer);

  // Writes the head if it has not gone yet, then `piece` of the body framed as Start decided (an
  // empty piece writes only the head). False when the write failed.
  boost::asio::awaitable<bool> Send(boost::asio::const_buffer piece);

  // The end of the body: the head if it has not gone, and for a chunked body `last_chunk` (the
  // last chunk with its trailers). False when the write failed.
  boost::asio::awaitable<bool> Finish(std::string_view last_chunk);

  // The answer cannot be finished after its head went out: the client's connection is shut down,
  // so it sees a body that ends early rather than a wrong one.
  void Cut();

  // The connection closes after this exchange, whatever the answer said.
  void Close() { keep_alive_ = false; }

  // Whether the connection serves another request after this one.
  bool KeepAlive() const { return keep_alive_; }
  // The status of the final answer sent (0: none), and the body bytes sent: for the access log.
  unsigned Status() const { return status_; }
  uint64_t BodyBytes() const { return body_bytes_; }
  // The client left before an answer: the access log's 499.
  void ClientGone(unsigned status) {
    status_ = status;
    keep_alive_ = false;
  }

 private:
  boost::asio::awaitable<bool> Write(std::string_view head, boost::asio::const_buffer piece);

  boost::beast::tcp_stream& client_;
  const unsigned version_;
  const bool head_request_;
  const bool client_keeps_alive_;
  const bool closing_;
  bool keep_alive_;
  Framing framing_;
  HeadText head_;  // the final head, until it goes out
  unsigned status_ = 0;
  uint64_t body_bytes_ = 0;
};

}  // namespace gateway
