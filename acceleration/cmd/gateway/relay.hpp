// The bodies of one exchange with the router, each piece passed on as soon as it arrives: the
// request body from the client to the router (the pump), and the router's answer, head and body,
// to the client (the relay). Both run on the loop of the client connection; neither blocks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server.hpp"
#include "tessivo/error.hpp"
#include "upstream_pool.hpp"

namespace gateway {

// The most of a body held in memory at once, each way.
inline constexpr size_t kRelayBuffer = 64 * 1024;

using ResponseParser = http::response_parser<http::buffer_body, PoolAllocator<char>>;

// Shared between the pump and the relay of one attempt, both on the request's task.
struct Flow {
  bool pump_done = false;
  bool stopped = false;                    // the relay ended the pump early
  bool client_failed = false;              // reading the request body from the client failed
  boost::system::error_code client_error;  // why, when it did
  bool upstream_failed = false;            // writing the request body to the router failed
};

// The request body as sent to the router on a reused connection, framed, kept while it is small,
// so that it can be sent again on a fresh connection should the reused one turn out dead.
struct Replay {
  std::string bytes;
  bool record = false;    // this attempt runs on a reused connection
  bool complete = false;  // the whole body, its end included, is in `bytes`
  bool lost = false;      // more went out than was kept: the request cannot be sent again

  void Keep(std::string_view framed);
};

// How the relay of an answer ended: all the round trip needs to settle the router connection. A
// value.
struct Ending {
  enum Kind {
    kNoAnswer,  // nothing was relayed: no answer came, or one that cannot be relayed
    kAnswered,  // an answer went (or began to go) to the client
    kUpgraded,  // the router switched protocols: the tunnel takes both connections
  } kind = kNoAnswer;
  // kNoAnswer: why. Its causes say what kind of failure it was (see ClassifyFailure): the
  // client's doing (ErrClientBody, ErrClientGone), or a reused connection that the router had
  // closed (ErrStaleConnection, ErrStaleUnsent); anything else is the router's.
  std::optional<tessivo::Error> error;
  bool answer_whole = false;        // the router's answer was read to its end
  bool router_keeps_alive = false;  // the router's answer leaves its connection open
  bool request_whole = false;       // the request had gone out whole when the answer ended

  static Ending Failed(tessivo::Error error) {
    Ending e;
    e.error = std::move(error);
    return e;
  }
};

// The causes an Ending's error may carry. The client's: a request body that broke HTTP's
// framing, or a client that went away before the answer.
extern const tessivo::Error ErrClientBody;
extern const tessivo::Error ErrClientGone;
// A reused router connection failed before any byte of an answer: the router had closed it.
// Unsent: before any byte of the request was written, either.
extern const tessivo::Error ErrStaleConnection;
extern const tessivo::Error ErrStaleUnsent;

// What the round trip does after an attempt that relayed no answer: the one place that decides.
enum class AfterFailure {
  kRetry,       // send the request again, on a fresh connection
  kBadRequest,  // the client's body was not HTTP: 400
  kClientGone,  // the client left: nothing to answer
  kBadGateway,  // the router failed: 502
};
// `first`: this was the first attempt; `replayable`: the request body, if any, is kept whole for
// a second attempt; `safe_to_repeat`: the router may be sent the request twice.
AfterFailure ClassifyFailure(const tessivo::Error& error, bool first, bool replayable,
                             bool safe_to_repeat);

// Streams the request body (framed chunked again when `chunked`) from the client to the router.
boost::asio::awaitable<void> PumpBody(Exchange& ex, UpstreamConn& conn, bool chunked, Flow& flow,
                                      Replay& replay);

// Reads the router's answer and relays it to the client: interim answers, the head, the body.
// `upgrade` is the protocol the client asked to switch to; `rp` keeps the answer's head for the
// tunnel. Ends the pump (if still running) once the answer is over.
boost::asio::awaitable<Ending> RelayAnswer(Exchange& ex, UpstreamConn& conn, bool reused,
                                           const std::string& upgrade,
                                           std::optional<ResponseParser>& rp, Flow& flow);

}  // namespace gateway
