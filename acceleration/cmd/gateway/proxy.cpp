#include "proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "tessivo/query.hpp"
#include "tessivo/text.hpp"
#include "config.hpp"
#include "head.hpp"
#include "upstream_pool.hpp"

namespace gateway {

using tessivo::auth::Principal;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRelayBuffer = 64 * 1024;

// Tokens of a comma-separated header list, trimmed, empty ones skipped.
template <class F>
void ForEachToken(std::string_view list, F&& f) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view token = tessivo::TrimSpace(list.substr(0, comma));
    if (!token.empty()) f(token);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool HasToken(const http::fields& fields, http::field name, std::string_view token) {
  bool found = false;
  for (auto range = fields.equal_range(name); range.first != range.second; ++range.first) {
    ForEachToken(range.first->value(), [&](std::string_view t) {
      if (tessivo::EqualFoldASCII(t, token)) found = true;
    });
  }
  return found;
}

constexpr http::field kHopByHop[] = {http::field::connection,
                                     http::field::proxy_connection,
                                     http::field::keep_alive,
                                     http::field::proxy_authenticate,
                                     http::field::proxy_authorization,
                                     http::field::te,
                                     http::field::trailer,
                                     http::field::transfer_encoding,
                                     http::field::upgrade};

// Removes the hop-by-hop headers, those named in Connection first.
void RemoveHopByHop(http::fields& fields) {
  std::vector<std::string> named;
  for (auto range = fields.equal_range(http::field::connection); range.first != range.second;
       ++range.first) {
    ForEachToken(range.first->value(), [&](std::string_view t) { named.emplace_back(t); });
  }
  for (const auto& name : named) fields.erase(name);
  for (const http::field f : kHopByHop) fields.erase(f);
}

size_t FieldCount(const http::fields& fields) {
  return static_cast<size_t>(std::distance(fields.begin(), fields.end()));
}

void AppendFields(std::string& out, const http::fields& fields) {
  for (const auto& f : fields) {
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
}

// The request head as it goes to the router: always HTTP/1.1.
std::string RequestHead(const http::request_header<>& req) {
  std::string out;
  out.reserve(512);
  out.append(req.method_string()).push_back(' ');
  out.append(req.target()).append(" HTTP/1.1\r\n");
  AppendFields(out, req);
  return out;
}

// A response head as it goes to the client.
std::string ResponseHead(unsigned version, unsigned status, std::string_view reason,
                         const http::fields& fields) {
  std::string out;
  out.reserve(512);
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")
      .append(std::to_string(status))
      .push_back(' ');
  if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason).append("\r\n");
  AppendFields(out, fields);
  return out;
}

// The line that opens a piece of a chunked body: its size in hex.
std::string ChunkSize(size_t n) {
  char hex[20];
  const int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
  return std::string(hex, static_cast<size_t>(len));
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The end of a chunked body with its trailer fields: those of `fields` past the first `skip`,
// where the parser put them, less the ones that only concern a hop or the framing.
std::string LastChunk(const http::fields& fields, size_t skip) {
  std::string out = "0\r\n";
  size_t i = 0;
  for (const auto& f : fields) {
    if (i++ < skip) continue;
    const http::field name = f.name();
    if (name == http::field::content_length ||
        std::find(std::begin(kHopByHop), std::end(kHopByHop), name) != std::end(kHopByHop)) {
      continue;
    }
    out.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string ClientIP(const tcp::endpoint& remote) {
  auto address = remote.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

struct Target {
  std::string path;   // percent-encoded, as sent
  std::string query;  // raw, without "?"
  bool health = false;
};

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes an origin-form path; nullopt on a bad escape or a control character.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%') {
      if (i + 2 >= path.size() || Hex(path[i + 1]) < 0 || Hex(path[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Splits a request target into its path and raw query. Only the path must be well formed: the
// query is cleaned later, pair by pair.
std::optional<Target> ParseTarget(std::string_view raw) {
  Target t;
  const size_t q = raw.find('?');
  std::string_view path = raw.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view query = raw.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const char c : query) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    t.query = std::string(query);
  }
  if (path.starts_with('/')) {
    auto decoded = DecodePath(path);
    if (!decoded) return std::nullopt;
    t.health = *decoded == "/health";
    t.path = std::string(path);
    return t;
  }
  // Absolute form ("http://host/path"), or "*".
  if (path == "*") {
    t.path = "*";
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(path);
  if (!u) return std::nullopt;
  t.path = std::string(u->encoded_path());
  t.health = u->path() == "/health";
  return t;
}

// How one attempt at the router went.
struct Attempt {
  enum Kind { kRelayed, kUpgraded, kFailed } kind = kFailed;
  std::string error;       // kFailed: why no response came
  bool retryable = false;  // kFailed on a reused connection before any byte of an answer
  bool reusable = false;   // the router connection may serve another request
};

// Shared between the body pump and the response relay of one attempt.
struct Flow {
  bool pump_done = false;
  bool stopped = false;          // the relay ended the pump early
  bool client_failed = false;    // reading the request body from the client failed
  bool upstream_failed = false;  // writing the request body to the router failed
};

// The request body as sent to the router on a reused connection, framed, kept while it is small,
// so that it can be sent again on a fresh connection should the reused one turn out dead.
struct Replay {
  std::string bytes;
  bool record = false;    // this attempt runs on a reused connection
  bool complete = false;  // the whole body, its end included, is in `bytes`
  bool lost = false;      // more went out than was kept: the request cannot be sent again

  void Keep(std::string_view framed) {
    if (!record || lost) return;
    if (bytes.size() + framed.size() > kRelayBuffer) {
      lost = true;
      bytes.clear();
      return;
    }
    bytes.append(framed);
  }
};

}  // namespace

// The request pipeline. Built once at start-up and shared, unchanged, by every event loop; each
// call runs on the loop of the client connection it serves, and the router connections it uses
// come from, and go back to, that loop's UpstreamPool. Nothing here blocks.
class Proxy {
 public:
  Proxy(boost::urls::url upstream, std::shared_ptr<const tessivo::auth::Authenticator> auth,
        std::shared_ptr<limiter> lim, std::shared_ptr<tessivo::log::Logger> logger,
        ProxyOptions options)
      : upstream_(std::move(upstream)),
        auth_(std::move(auth)),
        limiter_(std::move(lim)),
        logger_(std::move(logger)),
        options_(options) {
    if (upstream_.scheme() != "http") {
      unusable_ = "unsupported protocol scheme " + tessivo::Quote(upstream_.scheme());
    } else if (upstream_.host().empty()) {
      unusable_ = "http: no Host in request URL";
    }
    host_ = upstream_.host();
    port_ = upstream_.has_port() ? std::string(upstream_.port()) : "80";
    const auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port_number_);
    if (unusable_.empty() && (ec != std::errc() || end != port_.data() + port_.size())) {
      unusable_ = "dial tcp " + std::string(upstream_.encoded_host_and_port()) + ": invalid port";
    }
    authority_ = std::string(upstream_.encoded_host_and_port());
    pool_key_ = std::string(upstream_.scheme()) + "://" + host_ + ":" + port_;
  }

  asio::awaitable<void> Handle(Exchange& ex);

 private:
  using Acquired = std::pair<std::shared_ptr<UpstreamConn>, bool>;  // the connection, reused

  asio::awaitable<void> Forward(Exchange& ex, const RequestContext& ctx, const Target& target);
  asio::awaitable<tessivo::Result<Acquired>> Acquire(bool fresh);
  asio::awaitable<std::string> Dial(UpstreamConn& conn);
  asio::awaitable<Attempt> RoundTrip(Exchange& ex, UpstreamConn& conn, bool reused,
                                     const std::string& upgrade, Replay& replay);
  asio::awaitable<void> Pump(Exchange& ex, UpstreamConn& conn, bool chunked, size_t head_fields,
                             Flow& flow, Replay& replay);
  asio::awaitable<Attempt> Relay(Exchange& ex, UpstreamConn& conn, bool reused,
                                 const std::string& upgrade,
                                 std::optional<http::response_parser<http::buffer_body>>& rp,
                                 Flow& flow);
  asio::awaitable<void> Tunnel(Exchange& ex, UpstreamConn& conn,
                               http::response<http::buffer_body>& res);
  asio::awaitable<void> Unavailable(Exchange& ex, const std::string& error);

  boost::urls::url upstream_;
  std::shared_ptr<const tessivo::auth::Authenticator> auth_;
  std::shared_ptr<limiter> limiter_;
  std::shared_ptr<tessivo::log::Logger> logger_;
  ProxyOptions options_;
  std::string unusable_;
  std::string host_, port_, authority_;
  uint16_t port_number_ = 0;
  std::string pool_key_;  // scheme, host and port: the connections that can serve a request
};

RequestContext withPrincipal(RequestContext ctx, Principal principal) {
  ctx.principal = std::move(principal);
  return ctx;
}

Principal principalFrom(const RequestContext& ctx) { return ctx.principal.value_or(Principal{}); }

std::string Redacted(const boost::urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url copy(u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

std::string JoinPath(std::string_view a, std::string_view b) {
  const bool aslash = a.ends_with('/');
  const bool bslash = b.starts_with('/');
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out.push_back('/');
    out.append(b);
  } else {
    out.append(b);
  }
  return out;
}

asio::awaitable<void> writeError(Exchange& ex, http::status status, std::string_view message,
                                 bool retry_after) {
  ex.keep_alive = ex.keep_alive && ex.parser.is_done() && !ex.closing;
  const unsigned code = static_cast<unsigned>(status);
  std::string out;
  out.reserve(192);
  out.append(ex.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ")
      .append(std::to_string(code))
      .push_back(' ');
  out.append(http::obsolete_reason(status)).append("\r\nContent-Type: application/json\r\n");
  out.append("Date: ").append(HttpDate()).append("\r\n");
  if (retry_after) out.append("Retry-After: 1\r\n");
  out.append("Content-Length: ").append(std::to_string(message.size() + 12)).append("\r\n");
  if (!ex.keep_alive) {
    out.append("Connection: close\r\n");
  } else if (ex.version == 10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  // The answer to HEAD says how long the body would be, and has none.
  if (ex.parser.get().method() != http::verb::head) {
    out.append("{\"error\":\"").append(message).append("\"}");
  }
  auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(out), use_tuple);
  if (ec) ex.keep_alive = false;
}

asio::awaitable<void> Proxy::Handle(Exchange& ex) {
  auto& req = ex.parser.get();
  std::optional<Target> target = ParseTarget(req.target());
  if (!target) {
    ex.keep_alive = false;
    http::response<http::string_body> res{http::status::bad_request, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.set(http::field::date, HttpDate());
    res.body() = "400 Bad Request: malformed request target";
    res.prepare_payload();
    co_await http::async_write(ex.client, res, use_tuple);
    co_return;
  }
  RequestContext ctx;
  if (target->health) {
    co_await Forward(ex, ctx, *target);
    co_return;
  }
  ctx.base.deadline = std::chrono::steady_clock::now() + lookupTimeout;
  auto principal = co_await auth_->Authenticate(ctx.base, req.base());
  if (!principal) {
    co_await writeError(ex, http::status::unauthorized, "unauthenticated");
    co_return;
  }
  if (!limiter_->allow(principal->AppID)) {
    co_await writeError(ex, http::status::too_many_requests, "too many requests", true);
    co_return;
  }
  tessivo::QueryValues query = tessivo::ParseQuery(target->query);
  if (tessivo::QueryHas(query, "customer_id")) {
    std::erase_if(query, [](const auto& kv) { return kv.first == "customer_id"; });
    target->query = tessivo::EncodeQuery(std::move(query));
  }
  co_await Forward(ex, withPrincipal(std::move(ctx), std::move(*principal)), *target);
}

asio::awaitable<void> Proxy::Unavailable(Exchange& ex, const std::string& error) {
  logger_->Error("could not reach the router", {{"error", error}});
  co_await writeError(ex, http::status::bad_gateway, "the router is unavailable");
}

asio::awaitable<void> Proxy::Forward(Exchange& ex, const RequestContext& ctx,
                                     const Target& target) {
  auto& req = ex.parser.get();

  // What the rewrite needs from the inbound request, read before the hop-by-hop headers go.
  const std::string in_host(req[http::field::host]);
  const bool te_trailers = HasToken(req, http::field::te, "trailers");
  std::string upgrade;
  if (HasToken(req, http::field::connection, "upgrade")) upgrade = req[http::field::upgrade];
  const bool chunked = req.chunked();
  const auto length = ex.parser.content_length();

  RemoveHopByHop(req);
  for (const char* name :
       {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    req.erase(name);
  }

  std::string query = target.query;
  if (tessivo::QueryNeedsCleaning(query)) query = tessivo::EncodeQuery(tessivo::ParseQuery(query));
  std::string out_target = JoinPath(upstream_.encoded_path(), target.path);
  const std::string_view up_query = upstream_.encoded_query();
  if (!up_query.empty() || !query.empty()) {
    out_target.push_back('?');
    out_target.append(up_query);
    if (!up_query.empty() && !query.empty()) out_target.push_back('&');
    out_target.append(query);
  }
  req.target(out_target);
  req.version(11);
  req.set(http::field::host, in_host.empty() ? authority_ : in_host);

  const Principal principal = principalFrom(ctx);
  req.set("X-Quorvex-Organization-Id", principal.OrganizationID);
  req.set("X-Quorvex-App-Id", principal.AppID);
  req.erase("X-Customer-Id");
  req.erase(http::field::authorization);
  req.erase("X-Api-Key");
  req.set("X-Forwarded-For", ClientIP(ex.remote));
  req.set("X-Forwarded-Host", in_host);
  req.set("X-Forwarded-Proto", "http");
  if (te_trailers) req.set(http::field::te, "trailers");
  if (!upgrade.empty()) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, upgrade);
  }
  // Framing is ours to restate: a Connection header may have named Content-Length.
  if (chunked) {
    req.chunked(true);
  } else if (length) {
    req.content_length(*length);
  }

  if (!unusable_.empty()) {
    co_await Unavailable(ex, unusable_);
    co_return;
  }
  Replay replay;
  for (int attempt = 0;; ++attempt) {
    // A kept-alive connection that the router closed just as this request went out gives way
    // to a fresh one.
    auto acquired = co_await Acquire(attempt > 0);
    if (!acquired) {
      co_await Unavailable(ex, acquired.error().Message());
      co_return;
    }
    auto [conn, reused] = std::move(*acquired);
    replay.record = reused;
    Attempt a = co_await RoundTrip(ex, *conn, reused, upgrade, replay);
    if (a.kind == Attempt::kFailed) {
      if (a.retryable && !replay.lost && attempt == 0) continue;
      co_await Unavailable(ex, a.error);
      co_return;
    }
    if (a.kind == Attempt::kRelayed && a.reusable) {
      UpstreamPool::Of(conn->socket.get_executor())
          .Put(pool_key_, std::move(conn),
               {options_.max_idle_per_loop, options_.idle_conn_timeout});
    }
    co_return;
  }
}

asio::awaitable<tessivo::Result<std::pair<std::shared_ptr<UpstreamConn>, bool>>> Proxy::Acquire(
    bool fresh) {
  auto executor = co_await asio::this_coro::executor;
  if (!fresh) {
    if (auto conn = UpstreamPool::Of(executor).Take(pool_key_)) co_return Acquired{conn, true};
  }
  auto conn = std::make_shared<UpstreamConn>(executor);
  asio::steady_timer timer(executor, options_.connect_timeout);
  auto dialed = co_await (Dial(*conn) || timer.async_wait(use_tuple));
  if (dialed.index() == 1) co_return tessivo::Fail("dial tcp " + authority_ + ": i/o timeout");
  if (const std::string& error = std::get<0>(dialed); !error.empty()) co_return tessivo::Fail(error);
  boost::system::error_code ec;
  conn->socket.set_option(tcp::no_delay(true), ec);
  co_return Acquired{std::move(conn), false};
}

// Resolves the router's name and connects to it; the error text, empty on success.
asio::awaitable<std::string> Proxy::Dial(UpstreamConn& conn) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host_, ec);
  if (!ec) {
    std::tie(ec) = co_await conn.socket.async_connect({address, port_number_}, use_tuple);
  } else {
    tcp::resolver resolver(conn.socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host_, port_, use_tuple);
    if (rec) co_return "dial tcp " + authority_ + ": lookup " + host_ + ": " + rec.message();
    std::tie(ec, std::ignore) = co_await asio::async_connect(conn.socket, results, use_tuple);
  }
  if (ec) co_return "dial tcp " + authority_ + ": connect: " + ec.message();
  co_return std::string();
}

asio::awaitable<Attempt> Proxy::RoundTrip(Exchange& ex, UpstreamConn& conn, bool reused,
                                          const std::string& upgrade, Replay& replay) {
  auto& req = ex.parser.get();
  const bool chunked = req.chunked();
  {
    const std::string head = RequestHead(req);
    // What of the body went out on a connection that failed goes out again first.
    const std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(replay.bytes)};
    auto [ec, n] = co_await asio::async_write(conn.socket, out, use_tuple);
    if (ec) co_return Attempt{Attempt::kFailed, "write request: " + ec.message(), reused};
  }
  // The parser adds a chunked body's trailer fields to the head's: those past this count.
  const size_t head_fields = chunked ? FieldCount(req) : 0;
  ex.client.expires_never();
  Flow flow;
  std::optional<http::response_parser<http::buffer_body>> rp;
  Attempt attempt;
  if (replay.complete || (ex.parser.is_done() && !chunked)) {
    // No body to stream: the head (and what went out before) was the whole request.
    flow.pump_done = true;
    attempt = co_await Relay(ex, conn, reused, upgrade, rp, flow);
  } else {
    attempt = co_await (Pump(ex, conn, chunked, head_fields, flow, replay) &&
                        Relay(ex, conn, reused, upgrade, rp, flow));
  }
  if (!flow.pump_done) ex.keep_alive = false;  // the rest of the request body is unread
  if (attempt.kind == Attempt::kUpgraded) {
    co_await Tunnel(ex, conn, rp->get());
  }
  co_return attempt;
}

// Streams the request body from the client to the router, each piece as soon as it arrives.
asio::awaitable<void> Proxy::Pump(Exchange& ex, UpstreamConn& conn, bool chunked,
                                  size_t head_fields, Flow& flow, Replay& replay) {
  auto& p = ex.parser;
  auto& body = p.get().body();
  const auto length = p.content_length();
  const size_t cap = length && *length < kRelayBuffer ? std::max<size_t>(*length, 1) : kRelayBuffer;
  std::unique_ptr<char[]> buf;
  std::string framing;
  auto send = [&](auto buffers) -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(conn.socket, buffers, use_tuple);
    if (ec) flow.upstream_failed = true;
    co_return !ec;
  };
  while (!p.is_done()) {
    if (!buf) buf = std::make_unique<char[]>(cap);
    body.data = buf.get();
    body.size = cap;
    auto [ec, n] = co_await http::async_read_some(ex.client, ex.buffer, p, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (!flow.stopped) {
        flow.client_failed = true;
        conn.socket.cancel();  // the client went away: so does the exchange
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
    framing = LastChunk(p.get(), head_fields);
    replay.Keep(framing);
    if (!co_await send(asio::buffer(framing))) co_return;
  }
  replay.complete = !replay.lost;
  flow.pump_done = true;
}

// Reads the router's answer and relays it to the client: interim answers, the head, the body.
asio::awaitable<Attempt> Proxy::Relay(Exchange& ex, UpstreamConn& conn, bool reused,
                                      const std::string& upgrade,
                                      std::optional<http::response_parser<http::buffer_body>>& rp,
                                      Flow& flow) {
  // Ends the body pump if it is still waiting on the client or the router.
  auto stop_pump = [&] {
    if (!flow.pump_done && !flow.client_failed && !flow.upstream_failed) {
      flow.stopped = true;
      ex.client.cancel();
      conn.socket.cancel();
    }
  };
  const bool head = ex.parser.get().method() == http::verb::head;
  const unsigned client_version = ex.version == 10 ? 10 : 11;

  for (bool interim = false;; interim = true) {
    rp.emplace();
    rp->header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    rp->body_limit(boost::none);
    if (head) rp->skip(true);
    const size_t buffered = conn.buffer.size();
    const HeadRead whole = co_await ReadWholeHead(conn.socket, conn.buffer, maxHeaderBytes);
    if (whole.status == HeadStatus::kTooLarge) {
      stop_pump();
      co_return Attempt{Attempt::kFailed, "read response: header too large"};
    }
    boost::system::error_code ec = whole.error;
    if (!ec) {
      std::tie(ec, std::ignore) =
          co_await http::async_read_header(conn.socket, conn.buffer, *rp, use_tuple);
    }
    if (ec) {
      stop_pump();
      std::string why = flow.client_failed ? "client went away: " + ec.message()
                                           : "read response: " + ec.message();
      const bool nothing_read = buffered == 0 && whole.read == 0 && !interim &&
                                (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset);
      co_return Attempt{Attempt::kFailed, std::move(why),
                        reused && nothing_read && !flow.client_failed};
    }
    auto& res = rp->get();
    const unsigned code = res.result_int();
    if (code == 101) {
      stop_pump();
      if (upgrade.empty() || !tessivo::EqualFoldASCII(res[http::field::upgrade], upgrade)) {
        co_return Attempt{Attempt::kFailed,
                          "backend tried to switch protocol " +
                              tessivo::Quote(std::string(res[http::field::upgrade])) + " when " +
                              tessivo::Quote(upgrade) + " was requested"};
      }
      co_return Attempt{Attempt::kUpgraded};
    }
    if (code < 100 || code >= 200) break;
    // An interim answer (100 Continue, 103 Early Hints): pass it on, unless the client speaks
    // HTTP/1.0 and knows none, and read the next one.
    if (client_version == 10) continue;
    RemoveHopByHop(res);
    const std::string info = ResponseHead(11, code, res.reason(), res);
    auto [wec, wn] = co_await asio::async_write(ex.client, asio::buffer(info), use_tuple);
    if (wec) {
      stop_pump();
      ex.keep_alive = false;
      co_return Attempt{Attempt::kRelayed};
    }
  }

  auto& res = rp->get();
  const unsigned code = res.result_int();
  const bool reusable_head = rp->keep_alive() && !rp->need_eof();
  const bool bodiless = head || code == 204 || code == 304;
  const auto length = rp->content_length();
  const bool was_chunked = rp->chunked();
  // The trailer fields that the router announces, said again when the body goes out chunked.
  std::string announced;
  if (was_chunked) {
    for (auto r = res.equal_range(http::field::trailer); r.first != r.second; ++r.first) {
      if (!announced.empty()) announced.append(", ");
      announced.append(r.first->value());
    }
  }

  RemoveHopByHop(res);
  bool close_after = !ex.keep_alive || ex.closing;
  bool chunked_out = false;
  if (!bodiless) {
    if (length) {
      res.content_length(*length);
    } else if (client_version == 11) {
      chunked_out = true;
      res.chunked(true);
      if (was_chunked && !announced.empty()) res.set(http::field::trailer, announced);
    } else {
      close_after = true;  // an HTTP/1.0 client learns the end from the closed connection
    }
  } else if (head && was_chunked && client_version == 11) {
    res.chunked(true);  // say how the GET would have been framed
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, HttpDate());
  res.version(client_version);
  res.keep_alive(!close_after);
  ex.keep_alive = !close_after;
  const size_t head_fields = was_chunked ? FieldCount(res) : 0;
  const std::string out_head = ResponseHead(client_version, code, res.reason(), res);

  if (bodiless) {
    auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(out_head), use_tuple);
    if (ec) ex.keep_alive = false;
    stop_pump();
    co_return Attempt{Attempt::kRelayed, {}, false, reusable_head && flow.pump_done};
  }

  // Cuts the client's connection: the answer cannot be finished. Its head went out already, so
  // the client sees a body that ends early rather than an error answer.
  auto cut = [&] {
    stop_pump();
    ex.keep_alive = false;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ex.client).socket().shutdown(tcp::socket::shutdown_both, ignored);
    return Attempt{Attempt::kRelayed};
  };

  if (length) {
    // A body of known length passes straight through the connection's buffer: what came with
    // the head goes out with it in one write, the rest as it arrives.
    uint64_t remaining = *length;
    const size_t now = static_cast<size_t>(std::min<uint64_t>(conn.buffer.size(), remaining));
    const std::array<asio::const_buffer, 2> both = {asio::buffer(out_head),
                                                    asio::buffer(conn.buffer.data().data(), now)};
    if (auto [ec, n] = co_await asio::async_write(ex.client, both, use_tuple); ec) co_return cut();
    conn.buffer.consume(now);
    remaining -= now;
    while (remaining > 0) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(remaining, kRelayBuffer));
      auto [rec, n] = co_await conn.socket.async_read_some(conn.buffer.prepare(want), use_tuple);
      conn.buffer.commit(n);
      if (n > 0) {
        auto [wec, wn] = co_await asio::async_write(ex.client, conn.buffer.data(), use_tuple);
        conn.buffer.consume(n);
        if (wec) co_return cut();
        remaining -= n;
      }
      if (rec && remaining > 0) co_return cut();  // the router stopped short
    }
    stop_pump();
    co_return Attempt{Attempt::kRelayed, {}, false, reusable_head && flow.pump_done};
  }

  // A chunked or open-ended body goes through the parser, each piece written as soon as it is
  // read.
  if (auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(out_head), use_tuple); ec) {
    co_return cut();
  }
  auto& body = res.body();
  auto buf = std::make_unique<char[]>(kRelayBuffer);
  std::string framing;
  while (!rp->is_done()) {
    body.data = buf.get();
    body.size = kRelayBuffer;
    auto [ec, n] = co_await http::async_read_some(conn.socket, conn.buffer, *rp, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return cut();  // cut off midway: so is the client
    const size_t got = kRelayBuffer - body.size;
    if (got == 0) continue;
    boost::system::error_code wec;
    if (chunked_out) {
      framing = ChunkSize(got);
      std::tie(wec, std::ignore) = co_await asio::async_write(
          ex.client,
          std::array<asio::const_buffer, 3>{asio::buffer(framing), asio::buffer(buf.get(), got),
                                            asio::buffer("\r\n", 2)},
          use_tuple);
    } else {
      std::tie(wec, std::ignore) =
          co_await asio::async_write(ex.client, asio::buffer(buf.get(), got), use_tuple);
    }
    if (wec) co_return cut();
  }
  if (chunked_out) {
    framing = was_chunked ? LastChunk(res, head_fields) : std::string(kLastChunk);
    if (auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(framing), use_tuple);
        ec) {
      co_return cut();
    }
  }
  stop_pump();
  co_return Attempt{Attempt::kRelayed, {}, false, reusable_head && flow.pump_done};
}

namespace {

// Copies bytes one way until either side closes, then closes both.
asio::awaitable<void> Splice(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), use_tuple);
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_tuple);
      if (wec) break;
    }
    if (rec) break;
  }
  boost::system::error_code ec;
  from.close(ec);
  to.close(ec);
}

}  // namespace

asio::awaitable<void> Proxy::Tunnel(Exchange& ex, UpstreamConn& conn,
                                    http::response<http::buffer_body>& res) {
  const std::string protocol(res[http::field::upgrade]);
  RemoveHopByHop(res);
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::upgrade, protocol);
  const std::string head = ResponseHead(11, 101, res.reason(), res);
  auto [ec, n] = co_await asio::async_write(ex.client, asio::buffer(head), use_tuple);
  ex.keep_alive = false;
  if (ec) co_return;
  ex.detach();

  auto& client = beast::get_lowest_layer(ex.client).socket();
  auto& router = conn.socket;
  // Bytes that arrived together with the heads belong to the tunnel.
  if (ex.buffer.size() > 0) {
    auto [wec, wn] = co_await asio::async_write(router, ex.buffer.data(), use_tuple);
    if (wec) co_return;
    ex.buffer.consume(ex.buffer.size());
  }
  if (conn.buffer.size() > 0) {
    auto [wec, wn] = co_await asio::async_write(client, conn.buffer.data(), use_tuple);
    if (wec) co_return;
    conn.buffer.consume(conn.buffer.size());
  }
  co_await (Splice(client, router) && Splice(router, client));
}

Handler newProxy(boost::urls::url upstream, std::shared_ptr<const tessivo::auth::Authenticator> auth,
                 std::shared_ptr<limiter> lim, std::shared_ptr<tessivo::log::Logger> logger,
                 ProxyOptions options) {
  auto proxy = std::make_shared<Proxy>(std::move(upstream), std::move(auth), std::move(lim),
                                       std::move(logger), options);
  return [proxy](Exchange& ex) { return proxy->Handle(ex); };
}

}  // namespace gateway
