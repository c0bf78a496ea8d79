#include "redis_link.hpp"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <deque>

#include "tessivo/awaitable.hpp"
#include "tessivo/flags.hpp"
#include "tessivo/text.hpp"

namespace gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

const tessivo::Error ErrRedisConnecting("redis: connecting");

namespace {

using tessivo::kUseTuple;

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One command as Redis reads it: an array of bulk strings.
void AppendCommand(std::string& out, std::initializer_list<std::string_view> head,
                   std::span<const std::string> tail = {}) {
  out.append("*").append(std::to_string(head.size() + tail.size())).append("\r\n");
  auto bulk = [&out](std::string_view arg) {
    out.append("$").append(std::to_string(arg.size())).append("\r\n").append(arg).append("\r\n");
  };
  for (const auto arg : head) bulk(arg);
  for (const auto& arg : tail) bulk(arg);
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

std::string_view ReplyText(const redisReply& r) { return {r.str, r.len}; }

}  // namespace

tessivo::Result<RedisTarget> ParseRedisURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return tessivo::Fail("redis URL " + tessivo::Quote(tessivo::RedactURL(text)) + ": " +
                         std::string(why));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("not a URL of the form redis://[:password@]host:port[/db]");
  const auto& u = *parsed;
  // An '@' that does not end the userinfo: the port and the path may hold parts of a password,
  // and are not quoted.
  const size_t at = text.rfind('@');
  const bool quote = at == std::string_view::npos ||
                     (u.has_userinfo() && text.find("//") + 2 + u.encoded_userinfo().size() == at);
  auto shown = [quote](std::string_view part) {
    return quote ? " " + tessivo::Quote(part) : std::string();
  };
  if (u.scheme() != "redis") return fail("the scheme must be redis (TLS is not supported)");
  if (u.host().empty()) return fail("no host");
  if (u.has_query() || u.has_fragment()) return fail("a query or fragment has no meaning here");
  RedisTarget t;
  t.host = u.host_address();  // an IPv6 literal without its brackets
  if (u.has_port()) {
    int port = 0;
    const auto ps = u.port();
    const auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
    if (!AllDigits(ps) || r.ec != std::errc() || port < 1 || port > 65535) {
      return fail("invalid port" + shown(ps));
    }
    t.port = static_cast<uint16_t>(port);
  }
  if (u.has_userinfo()) {
    t.user = u.user();
    t.password = u.password();
    if (!u.has_password() && !t.user.empty()) {
      return fail("a user without a password (write redis://:password@host for a password)");
    }
  }
  std::string_view path = u.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    const auto r = std::from_chars(path.data(), path.data() + path.size(), t.db);
    if (!AllDigits(path) || r.ec != std::errc() || t.db > 0x7fffffff) {
      return fail("the path must be a database number" + (quote ? ", not" + shown(path) : ""));
    }
  }
  return t;
}

// One call: what a waiting Eval needs to be woken with its answer.
struct RedisLink::Call {
  explicit Call(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  std::string_view key;
  std::span<const std::string> args;
  Clock::time_point sent;
  std::optional<tessivo::Result<long long>> answer;
  bool by_sha = true;
  bool abandoned = false;  // its caller went on without it
};

// One connection and what is in flight on it; lives in the keeper's frame, as do the options it
// refers to, so that the reader and the writer never need the link.
struct RedisLink::Session {
  Session(const asio::any_io_executor& ex, const RedisLinkOptions& o)
      : options(o), socket(ex), wake_writer(ex), reader(redisReaderCreate()) {
    wake_writer.expires_at(Clock::time_point::max());
  }
  ~Session() { redisReaderFree(reader); }
  const RedisLinkOptions& options;
  tcp::socket socket;
  asio::steady_timer wake_writer;  // cancelled when `out` has something
  redisReader* reader;
  std::string out;                            // commands not yet written
  std::string sha;                            // of the script, from SCRIPT LOAD
  std::deque<std::shared_ptr<Call>> waiting;  // in the order their answers will come
  bool ready = false;
  std::optional<tessivo::Error> broken;
};

RedisLink::RedisLink(asio::any_io_executor loop, std::shared_ptr<const RedisLinkOptions> options,
                     Events events)
    : loop_(std::move(loop)),
      options_(std::move(options)),
      events_(std::move(events)),
      alive_(std::make_shared<bool>(true)) {}

// The keeper sees the flag down at its next turn: the connection is closed (a waiting call is
// told so), and a pause between attempts ends.
RedisLink::~RedisLink() {
  *alive_ = false;
  if (session_) Break(*session_, tessivo::Error("redis: link closed"));
  if (pausing_) pausing_->cancel();
}

void RedisLink::Start() { asio::co_spawn(loop_, Keep(alive_, options_), asio::detached); }

bool RedisLink::Ready() const { return session_ && session_->ready && !session_->broken; }

// Ends the connection: the reader and the writer stop, and the keeper fails what waits.
void RedisLink::Break(Session& s, const tessivo::Error& why) {
  if (s.broken) return;
  s.broken = why;
  boost::system::error_code ec;
  s.socket.close(ec);
  s.wake_writer.cancel();
}

// The keeper's connection and pause, known to the link while they last. The link may be gone
// when the loop's tasks are destroyed with the loop: it is told only while it is there. (Not a
// local type of the coroutine: g++ 12 fails on those.)
struct RedisLink::Lend {
  RedisLink* link;
  const std::shared_ptr<bool>& alive;
  Lend(RedisLink* l, Session& s, const std::shared_ptr<bool>& a) : link(l), alive(a) {
    link->session_ = &s;
  }
  ~Lend() {
    if (*alive) {
      link->session_ = nullptr;
      link->pausing_ = nullptr;
    }
  }
};

// `alive` and `options` are the frame's own: the link (`this`) may be destroyed at any
// suspension, and is touched only where `*alive` was seen since the last one.
asio::awaitable<void> RedisLink::Keep(std::shared_ptr<bool> alive,
                                      std::shared_ptr<const RedisLinkOptions> options) {
  auto ex = co_await asio::this_coro::executor;
  Clock::duration backoff = options->backoff_min;
  while (*alive) {
    Session s(ex, *options);
    Lend current(this, s, alive);

    // The name first, outside the time limit: Asio's resolver cannot be cancelled once
    // getaddrinfo runs, so the limit could not end it early. The system's resolver bounds it
    // (resolv.conf's timeout and attempts); its failure is said as such.
    const RedisTarget& t = options->target;
    const std::string where = t.host + ":" + std::to_string(t.port);
    tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(t.host, std::to_string(t.port), kUseTuple);
    if (!*alive) co_return;
    tessivo::Status st;
    if (rec) {
      st = tessivo::Fail("redis: resolve " + where + ": " + rec.message());
    } else {
      asio::steady_timer limit(ex, options->connect_timeout);
      auto opened = co_await (Open(s, endpoints) || limit.async_wait(kUseTuple));
      st = opened.index() == 0 ? std::get<0>(std::move(opened))
                               : tessivo::Fail("redis: no connection to " + where + " within " +
                                               tessivo::FormatDuration(options->connect_timeout));
      if (!*alive) co_return;  // nothing waits on a connection not yet ready
    }
    if (st && !s.broken) {
      s.ready = true;
      last_error_.reset();
      backoff = options->backoff_min;
      if (events_.ready) events_.ready();
      co_await (ReadLoop(s) || WriteLoop(s));
      st = tessivo::Fail(s.broken.value_or(tessivo::Error("redis: connection closed")));
    } else if (st) {
      st = tessivo::Fail(*s.broken);
    }
    Break(s, st.error());
    for (auto& call : s.waiting) {
      if (call->abandoned) continue;
      call->answer = tessivo::Fail(st.error());
      call->wake.cancel();
    }
    s.waiting.clear();
    if (!*alive) co_return;
    last_error_ = st.error();
    if (events_.failed) events_.failed(st.error());
    session_ = nullptr;
    asio::steady_timer pause(ex, backoff);
    pausing_ = &pause;
    co_await pause.async_wait(kUseTuple);
    if (!*alive) co_return;
    pausing_ = nullptr;
    backoff = std::min(2 * backoff, options->backoff_max);
  }
}

// Connects to one of `endpoints`, authenticates, selects the database and loads the script; each
// answer is checked.
asio::awaitable<tessivo::Status> RedisLink::Open(Session& s,
                                                 tcp::resolver::results_type endpoints) {
  const RedisTarget& t = s.options.target;
  const std::string where = t.host + ":" + std::to_string(t.port);
  auto [cec, endpoint] = co_await asio::async_connect(s.socket, endpoints, kUseTuple);
  if (cec) co_return tessivo::Fail("redis: connect " + where + ": " + cec.message());
  boost::system::error_code ec;
  s.socket.set_option(tcp::no_delay(true), ec);

  std::vector<std::string_view> steps;
  if (!t.password.empty()) {
    if (t.user.empty()) {
      AppendCommand(s.out, {"AUTH", t.password});
    } else {
      AppendCommand(s.out, {"AUTH", t.user, t.password});
    }
    steps.push_back("AUTH");
  }
  if (t.db != 0) {
    AppendCommand(s.out, {"SELECT", std::to_string(t.db)});
    steps.push_back("SELECT");
  }
  AppendCommand(s.out, {"SCRIPT", "LOAD", s.options.script});
  steps.push_back("SCRIPT LOAD");
  std::string out;
  out.swap(s.out);
  auto [wec, n] = co_await asio::async_write(s.socket, asio::buffer(out), kUseTuple);
  if (wec) co_return tessivo::Fail("redis: write to " + where + ": " + wec.message());

  char buf[4096];
  for (const auto step : steps) {
    ReplyPtr reply;
    for (;;) {
      void* r = nullptr;
      if (redisReaderGetReply(s.reader, &r) != REDIS_OK) {
        co_return tessivo::Fail("redis: " + std::string(step) + ": unreadable answer");
      }
      if (r) {
        reply.reset(static_cast<redisReply*>(r));
        break;
      }
      auto [rec2, got] = co_await s.socket.async_read_some(asio::buffer(buf), kUseTuple);
      if (rec2) co_return tessivo::Fail("redis: read from " + where + ": " + rec2.message());
      redisReaderFeed(s.reader, buf, got);
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      co_return tessivo::Fail("redis: " + std::string(step) + ": " +
                              std::string(ReplyText(*reply)));
    }
    if (step == "SCRIPT LOAD") {
      if (reply->type != REDIS_REPLY_STRING)
        co_return tessivo::Fail("redis: SCRIPT LOAD: no digest");
      s.sha = ReplyText(*reply);
    }
  }
  co_return tessivo::Status{};
}

asio::awaitable<void> RedisLink::ReadLoop(Session& s) {
  char buf[16 * 1024];
  for (;;) {
    for (;;) {
      void* r = nullptr;
      if (redisReaderGetReply(s.reader, &r) != REDIS_OK) {
        Break(s, tessivo::Error("redis: unreadable answer"));
        co_return;
      }
      if (!r) break;
      Answer(s, static_cast<redisReply*>(r));
      if (s.broken) co_return;
    }
    auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(buf), kUseTuple);
    if (ec) {
      Break(s, tessivo::Error(ec == asio::error::eof ? "redis: connection closed by the server"
                                                     : "redis: read: " + ec.message()));
      co_return;
    }
    redisReaderFeed(s.reader, buf, n);
  }
}

// Hands one answer to the oldest call waiting. A script Redis no longer has (its cache was
// flushed, or it restarted behind a proxy) is sent again in full, and Redis keeps it from then on.
void RedisLink::Answer(Session& s, redisReply* raw) {
  ReplyPtr reply(raw);
  if (s.waiting.empty()) {
    Break(s, tessivo::Error("redis: an answer to no call"));
    return;
  }
  std::shared_ptr<Call> call = std::move(s.waiting.front());
  s.waiting.pop_front();
  if (reply->type == REDIS_REPLY_ERROR && ReplyText(*reply).starts_with("NOSCRIPT") &&
      call->by_sha) {
    if (!call->abandoned) Send(s, call, false);
    return;
  }
  if (call->abandoned) return;
  if (reply->type == REDIS_REPLY_INTEGER) {
    call->answer = static_cast<long long>(reply->integer);
  } else if (reply->type == REDIS_REPLY_ERROR) {
    call->answer = tessivo::Fail("redis: " + std::string(ReplyText(*reply)));
  } else {
    call->answer = tessivo::Fail("redis: the script answered something other than an integer");
  }
  call->wake.cancel();
}

void RedisLink::Send(Session& s, const std::shared_ptr<Call>& call, bool by_sha) {
  call->by_sha = by_sha;
  const std::string_view one = "1";
  AppendCommand(s.out,
                {by_sha ? "EVALSHA" : "EVAL", by_sha ? s.sha : s.options.script, one, call->key},
                call->args);
  s.waiting.push_back(call);
  s.wake_writer.cancel();
}

asio::awaitable<void> RedisLink::WriteLoop(Session& s) {
  std::string writing;
  for (;;) {
    if (s.broken) co_return;
    if (s.out.empty()) {
      co_await s.wake_writer.async_wait(kUseTuple);
      continue;
    }
    writing.clear();
    writing.swap(s.out);
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(writing), kUseTuple);
    if (ec) {
      Break(s, tessivo::Error("redis: write: " + ec.message()));
      co_return;
    }
  }
}

asio::awaitable<tessivo::Result<long long>> RedisLink::Eval(std::string_view key,
                                                            std::span<const std::string> args) {
  if (!Ready()) co_return tessivo::Fail(last_error_.value_or(ErrRedisConnecting));
  Session& s = *session_;
  auto call = std::make_shared<Call>(loop_);
  call->key = key;
  call->args = args;
  call->sent = Clock::now();
  Send(s, call, true);
  // The link may be gone when the call wakes: what is needed after is the frame's own.
  const auto alive = alive_;
  const auto budget = options_->budget;
  const auto hung_after = options_->hung_after;
  call->wake.expires_at(call->sent + budget);
  co_await call->wake.async_wait(kUseTuple);
  if (call->answer) co_return std::move(*call->answer);
  call->abandoned = true;
  if (!*alive) co_return tessivo::Fail("redis: link closed");
  // A Redis that answers late is worth keeping; one that has stopped answering is not.
  if (session_ && !session_->waiting.empty() &&
      Clock::now() - session_->waiting.front()->sent >= hung_after) {
    Break(*session_, tessivo::Error("redis: no answer for " + tessivo::FormatDuration(hung_after)));
  }
  co_return tessivo::Fail("redis: no answer within " + tessivo::FormatDuration(budget));
}

}  // namespace gateway
