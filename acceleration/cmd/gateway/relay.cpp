#include "relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <memory>

#include "config.hpp"
#include "head.hpp"
#include "rewrite.hpp"
#include "tessivo/awaitable.hpp"
#include "tessivo/text.hpp"

namespace gateway {

namespace {

using tessivo::kUseTuple;
constexpr std::string_view kLastChunk = "0\r\n\r\n";

size_t FieldCount(const Fields& fields) {
  return static_cast<size_t>(std::distance(fields.begin(), fields.end()));
}

// The line that opens a piece of a chunked body: its size in hex.
std::string ChunkSize(size_t n) {
  char hex[20];
  const int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return std::string(hex, static_cast<size_t>(len));
}

// The end of a chunked body with its trailer fields: those of `fields` past the first `skip`,
// where the parser put them, less the ones that only concern a hop or the framing. A request's
// trailers pass under the head's rules besides: no Host, and nothing under a name the gateway
// speaks for (credentials, identity, forwarding), which a router that merges trailers into the
// head would otherwise take for ours.
std::string LastChunk(const Fields& fields, size_t skip, bool request) {
  std::string out = "0\r\n";
  size_t i = 0;
  for (const auto& f : fields) {
    if (i++ < skip) continue;
    const http::field name = f.name();
    if (name == http::field::content_length || IsHopByHop(name)) continue;
    if (request && (name == http::field::host || IsGuarded(f.name_string()))) continue;
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

namespace {
constinit tessivo::Error::Sentinel kClientBody("malformed request body");
constinit tessivo::Error::Sentinel kClientGone("client went away");
constinit tessivo::Error::Sentinel kStaleConnection("reused router connection closed");
constinit tessivo::Error::Sentinel kStaleUnsent("reused router connection closed, request unsent");
}  // namespace
constinit const tessivo::Error ErrClientBody(kClientBody);
constinit const tessivo::Error ErrClientGone(kClientGone);
constinit const tessivo::Error ErrStaleConnection(kStaleConnection);
constinit const tessivo::Error ErrStaleUnsent(kStaleUnsent);

AfterFailure ClassifyFailure(const tessivo::Error& error, bool first, bool replayable,
                             bool safe_to_repeat) {
  if (tessivo::Is(error, ErrClientBody)) return AfterFailure::kBadRequest;
  if (tessivo::Is(error, ErrClientGone)) return AfterFailure::kClientGone;
  // A router that read a request and then went away may have acted on it: only what is safe to
  // repeat, or what it cannot have read, goes again; and only once.
  if (first && replayable &&
      (tessivo::Is(error, ErrStaleUnsent) ||
       (tessivo::Is(error, ErrStaleConnection) && safe_to_repeat))) {
    return AfterFailure::kRetry;
  }
  return AfterFailure::kBadGateway;
}

void Replay::Keep(std::string_view framed) {
  if (!record || lost) return;
  if (bytes.size() + framed.size() > kRelayBuffer) {
    lost = true;
    bytes.clear();
    return;
  }
  bytes.append(framed);
}

asio::awaitable<void> PumpBody(Exchange& ex, UpstreamConn& conn, bool chunked, Flow& flow,
                               Replay& replay) {
  auto& p = ex.parser;
  auto& body = p.get().body();
  // The parser adds a chunked body's trailer fields to the head's: those past this count.
  const size_t head_fields = chunked ? FieldCount(p.get()) : 0;
  const auto length = p.content_length();
  const size_t cap = length && *length < kRelayBuffer ? std::max<size_t>(*length, 1) : kRelayBuffer;
  std::unique_ptr<char[]> buf;
  std::string framing;
  auto send = [&](auto buffers) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(conn.stream, buffers, kUseTuple);
    if (ec) flow.upstream_failed = true;
    co_return !ec;
  };
  while (!p.is_done()) {
    if (!buf) buf = std::make_unique<char[]>(cap);
    body.data = buf.get();
    body.size = cap;
    auto [ec, n] = co_await http::async_read_some(ex.client, ex.buffer, p, kUseTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (!flow.stopped) {
        flow.client_failed = true;
        flow.client_error = ec;
        conn.stream.socket().cancel();  // the client went away: so does the exchange
      }
      co_return;
    }
    const size_t got = cap - body.size;
    if (got > 0) {
      const std::string_view piece(buf.get(), got);
      if (chunked) {
        framing = ChunkSize(got);
        replay.Keep(framing);
        replay.Keep(piece);
        replay.Keep("\r\n");
        if (!co_await send(std::array<asio::const_buffer, 3>{
                asio::buffer(framing), asio::buffer(piece), asio::buffer("\r\n", 2)})) {
          co_return;
        }
      } else {
        replay.Keep(piece);
        if (!co_await send(asio::buffer(piece))) co_return;
      }
    }
    if (flow.stopped) co_return;  // the answer is complete: the rest of the body is not wanted
  }
  if (chunked) {
    framing = LastChunk(p.get(), head_fields, /*request=*/true);
    replay.Keep(framing);
    if (!co_await send(asio::buffer(framing))) co_return;
  }
  replay.complete = !replay.lost;
  flow.pump_done = true;
}

asio::awaitable<Ending> RelayAnswer(Exchange& ex, UpstreamConn& conn, bool reused,
                                    const std::string& upgrade, std::optional<ResponseParser>& rp,
                                    Flow& flow) {
  // Ends the body pump if it is still waiting on the client or the router.
  auto stop_pump = [&] {
    if (!flow.pump_done && !flow.client_failed && !flow.upstream_failed) {
      flow.stopped = true;
      ex.client.cancel();
      conn.stream.socket().cancel();
    }
  };
  const bool head = ex.parser.get().method() == http::verb::head;

  for (bool interim = false;; interim = true) {
    rp.emplace();
    rp->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    const size_t buffered = conn.buffer.size();
    const HeadRead whole = co_await ReadWholeHead(conn.stream, conn.buffer, kMaxHeaderBytes);
    if (whole.status == HeadStatus::kTooLarge) {
      stop_pump();
      co_return Ending::Failed(tessivo::Error("read response: header too large"));
    }
    boost::system::error_code ec = whole.error;
    if (!ec) {
      if (const auto parsed = ParseBufferedHead(*rp, conn.buffer)) {
        ec = *parsed;
      } else {
        std::tie(ec, std::ignore) =
            co_await http::async_read_header(conn.stream, conn.buffer, *rp, kUseTuple);
      }
    }
    if (ec) {
      stop_pump();
      if (flow.client_failed) {
        // Beast's HTTP errors mean the body broke its framing; a partial one, that the client
        // left in the middle of it.
        const auto& e = flow.client_error;
        const bool malformed =
            e.category() == http::make_error_code(http::error::bad_chunk).category() &&
            e != http::error::partial_message && e != http::error::end_of_stream;
        if (malformed) {
          co_return Ending::Failed(
              tessivo::Error::Wrap("read request body: " + e.message(), ErrClientBody));
        }
        co_return Ending::Failed(
            tessivo::Error::Wrap("client went away: " + ec.message(), ErrClientGone));
      }
      std::string why = "read response: " + ec.message();
      const bool nothing_read =
          buffered == 0 && whole.read == 0 && !interim &&
          (ec == http::error::end_of_stream || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated);
      if (reused && nothing_read) {
        co_return Ending::Failed(tessivo::Error(std::move(why), ErrStaleConnection));
      }
      co_return Ending::Failed(tessivo::Error(std::move(why)));
    }
    auto& res = rp->get();
    const unsigned code = res.result_int();
    if (code == 101 || code >= 200) ex.upstream_answered = std::chrono::steady_clock::now();
    if (code == 101) {
      stop_pump();
      if (upgrade.empty() || !tessivo::EqualFoldASCII(res[http::field::upgrade], upgrade)) {
        co_return Ending::Failed(
            tessivo::Error("backend tried to switch protocol " +
                           tessivo::Quote(std::string(res[http::field::upgrade])) + " when " +
                           tessivo::Quote(upgrade) + " was requested"));
      }
      co_return Ending{Ending::kUpgraded};
    }
    if (code < 100 || code >= 200) break;
    // An interim answer (100 Continue, 103 Early Hints): passed on (unless the client speaks
    // HTTP/1.0 and knows none), then the next one is read.
    RemoveHopByHop(res);
    if (!co_await ex.reply.Interim(res)) {
      stop_pump();
      co_return Ending{Ending::kAnswered};
    }
  }

  auto& res = rp->get();
  std::optional<uint64_t> length;
  if (const auto n = rp->content_length()) length = *n;
  const bool was_chunked = rp->chunked();
  // The answer read to its end: what the round trip learns from every exit below.
  auto whole = [&, keeps_alive = rp->keep_alive() && !rp->need_eof()] {
    stop_pump();
    Ending ending{Ending::kAnswered};
    ending.answer_whole = true;
    ending.router_keeps_alive = keeps_alive;
    ending.request_whole = flow.pump_done;
    return ending;
  };
  // The trailer fields that the router announces, said again when the body goes out chunked.
  std::string announced;
  if (was_chunked) {
    for (auto r = res.equal_range(http::field::trailer); r.first != r.second; ++r.first) {
      if (!announced.empty()) announced.append(", ");
      announced.append(r.first->value());
    }
  }
  RemoveHopByHop(res);
  const size_t head_fields = was_chunked ? FieldCount(res) : 0;
  const Framing framing = ex.reply.Start(res, length, was_chunked, announced);

  // The answer cannot be finished: its head went out already, so the client sees a body that
  // ends early rather than an error answer.
  auto cut = [&] {
    stop_pump();
    ex.reply.Cut();
    return Ending{Ending::kAnswered};
  };

  if (framing.body == Framing::kNone) {
    (void)co_await ex.reply.Finish({});
    co_return whole();
  }

  if (length) {
    // A body of known length passes straight through the connection's buffer: what came with
    // the head goes out with it in one write, the rest as it arrives.
    uint64_t remaining = *length;
    const size_t now = static_cast<size_t>(std::min<uint64_t>(conn.buffer.size(), remaining));
    if (!co_await ex.reply.Send(asio::buffer(conn.buffer.data().data(), now))) co_return cut();
    conn.buffer.consume(now);
    remaining -= now;
    while (remaining > 0) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(remaining, kRelayBuffer));
      auto [rec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(want), kUseTuple);
      conn.buffer.commit(n);
      if (n > 0) {
        const bool sent = co_await ex.reply.Send(conn.buffer.data());
        conn.buffer.consume(n);
        if (!sent) co_return cut();
        remaining -= n;
      }
      if (rec && remaining > 0) co_return cut();  // the router stopped short
    }
    co_return whole();
  }

  // A chunked or open-ended body goes through the parser, each piece written as soon as it is
  // read; the head goes first, before the body has begun to come.
  if (!co_await ex.reply.Send({})) co_return cut();
  auto& body = res.body();
  auto buf = std::make_unique<char[]>(kRelayBuffer);
  while (!rp->is_done()) {
    body.data = buf.get();
    body.size = kRelayBuffer;
    auto [ec, n] = co_await http::async_read_some(conn.stream, conn.buffer, *rp, kUseTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return cut();  // cut off midway: so is the client
    const size_t got = kRelayBuffer - body.size;
    if (got == 0) continue;
    if (!co_await ex.reply.Send(asio::buffer(buf.get(), got))) co_return cut();
  }
  const std::string last =
      was_chunked ? LastChunk(res, head_fields, /*request=*/false) : std::string(kLastChunk);
  if (!co_await ex.reply.Finish(last)) co_return cut();
  co_return whole();
}

}  // namespace gateway
