#include "store.hpp"

#include <libpq-fe.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <mutex>

#include "tessivo/text.hpp"
#include "connection.hpp"
#include "pipeline.hpp"
#include "pool.hpp"
#include "schema_sql.hpp"

namespace tessivo::store {

const Error ErrNoAPIKey("store: no such api key");

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr char kLiveAPIKey[] = "live_api_key";
constexpr char kLiveAPIKeySQL[] =
    "SELECT k.app_id, k.secret_sealed, k.kek_version, ap.organization_id FROM api_keys AS k "
    "JOIN apps AS ap ON ap.id = k.app_id "
    "WHERE (k.id = $1) AND (k.revoked_at IS NULL) AND (k.expires_at IS NULL OR k.expires_at > $2)";
constexpr char kTouchAPIKey[] = "touch_api_key";
constexpr char kTouchAPIKeySQL[] =
    "UPDATE api_keys AS k SET last_used_at = $1 "
    "WHERE (id = $2) AND (last_used_at IS NULL OR last_used_at < $3)";

// A time in UTC as PostgreSQL reads a timestamptz, to the microsecond:
// "2026-12-15 13:05:37.123456+00".
std::string UTCText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss hms(us - day);
  char buf[32];
  auto put = [&buf](size_t at, unsigned v, size_t width) {
    for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);  // years 1 to 9999
  buf[4] = '-';
  put(5, static_cast<unsigned>(ymd.month()), 2);
  buf[7] = '-';
  put(8, static_cast<unsigned>(ymd.day()), 2);
  buf[10] = ' ';
  put(11, static_cast<unsigned>(hms.hours().count()), 2);
  buf[13] = ':';
  put(14, static_cast<unsigned>(hms.minutes().count()), 2);
  buf[16] = ':';
  put(17, static_cast<unsigned>(hms.seconds().count()), 2);
  buf[19] = '.';
  put(20, static_cast<unsigned>(hms.subseconds().count()), 6);
  buf[26] = '+';
  buf[27] = '0';
  buf[28] = '0';
  return std::string(buf, 29);
}

}  // namespace

// The gateway's two statements, prepared on each pipelined connection when it opens.
static Connector PreparedConnector(std::string dsn) {
  return [dsn = std::move(dsn)](Context ctx) -> asio::awaitable<Result<std::unique_ptr<Connection>>> {
    auto c = co_await Connection::Open(dsn, ctx);
    if (!c) co_return Fail(c.error());
    const std::vector<std::pair<std::string, std::string>> statements = {
        {kLiveAPIKey, kLiveAPIKeySQL}, {kTouchAPIKey, kTouchAPIKeySQL}};
    if (auto st = co_await (*c)->Prepare(ctx, statements); !st) co_return Fail(st.error());
    co_return std::move(*c);
  };
}

// A fixed number of pipes; a broken one is replaced on the next statement.
class Pipes {
 public:
  Pipes(std::string dsn, size_t n) : dsn_(std::move(dsn)), pipes_(n ? n : 1) {}

  // This thread's pipe, and whether it had served before. Each event loop thread keeps to one
  // pipe, so that a statement's result is handed over on the thread that waits for it.
  std::pair<std::shared_ptr<Pipeline>, bool> Pick() {
    static std::atomic<size_t> next_slot{0};
    thread_local const size_t slot = next_slot++;
    std::lock_guard lock(mu_);
    if (closed_ || pipes_.empty()) return {nullptr, false};
    auto& p = pipes_[slot % pipes_.size()];
    if (!p || p->Broken()) {
      p = std::make_shared<Pipeline>(PreparedConnector(dsn_));
      return {p, false};
    }
    return {p, true};
  }

  void Close() {
    std::vector<std::shared_ptr<Pipeline>> pipes;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      pipes.swap(pipes_);
    }
    for (auto& p : pipes) {
      if (p) p->Close(Error("store: closed"));
    }
  }

  size_t Open() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& p : pipes_) n += p && p->Open() ? 1 : 0;
    return n;
  }

 private:
  const std::string dsn_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Pipeline>> pipes_;
  bool closed_ = false;
};

Result<std::shared_ptr<Store>> Store::Open(const std::string& dsn, Options options) {
  if (dsn.empty()) return Fail("store: dsn is required");
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err ? PgMessage(err) : "cannot parse the dsn";
    PQfreemem(err);
    return Fail(std::move(message));
  }
  PQconninfoFree(parsed);
  // One pipelined connection per core for the gateway's statements; the rest of the bound is
  // for everything else.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t pipes = std::max<size_t>(1, std::min(options.max_conns, cores));
  const size_t singles = options.max_conns > pipes ? options.max_conns - pipes : 1;
  return std::shared_ptr<Store>(new Store(std::make_shared<Pool>(dsn, singles),
                                          std::make_shared<Pipes>(dsn, pipes)));
}

Store::~Store() {
  pool_->Close();
  pipes_->Close();
}

Status Store::Close() {
  pool_->Close();
  pipes_->Close();
  return {};
}

size_t Store::OpenConnections() const { return pool_->Open() + pipes_->Open(); }

namespace {

// Text parameters for one statement, with optional binary ones.
struct Params {
  std::vector<std::optional<std::string>> values;
  std::vector<int> binary;  // indexes sent in binary form

  // Built by a plain function rather than with braces inside a coroutine: g++ 12 destroys
  // initializer-list temporaries of coroutine bodies twice.
  template <class... T>
  static Params Of(T... v) {
    Params p;
    (p.values.emplace_back(std::move(v)), ...);
    return p;
  }

  int Send(PGconn* pg, const char* sql_or_name, bool prepared, int result_format) const {
    std::vector<const char*> v;
    std::vector<int> lengths, formats;
    for (size_t i = 0; i < values.size(); ++i) {
      v.push_back(values[i] ? values[i]->c_str() : nullptr);
      lengths.push_back(values[i] ? static_cast<int>(values[i]->size()) : 0);
      formats.push_back(std::find(binary.begin(), binary.end(), static_cast<int>(i)) != binary.end());
    }
    const int n = static_cast<int>(values.size());
    return prepared ? PQsendQueryPrepared(pg, sql_or_name, n, v.data(), lengths.data(),
                                          formats.data(), result_format)
                    : PQsendQueryParams(pg, sql_or_name, n, nullptr, v.data(), lengths.data(),
                                        formats.data(), result_format);
  }
};

std::string Field(PGresult* r, int row, const char* column) {
  const int col = PQfnumber(r, column);
  if (col < 0 || PQgetisnull(r, row, col)) return {};
  return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
}

std::optional<std::string> NullableField(PGresult* r, int row, const char* column) {
  const int col = PQfnumber(r, column);
  if (col < 0 || PQgetisnull(r, row, col)) return std::nullopt;
  return std::string(PQgetvalue(r, row, col));
}

int64_t BigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (const char b : bytes) v = (v << 8) | static_cast<unsigned char>(b);
  if (bytes.size() == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (bytes.size() == 2) return static_cast<int16_t>(static_cast<uint16_t>(v));
  return static_cast<int64_t>(v);
}

// Runs one statement on a pooled connection. A connection that turns out broken before it
// answers (the server restarted, say) is dropped, and the statement is tried again on another;
// a fresh connection that fails ends it.
template <class F>
asio::awaitable<Result<ResultPtr>> WithConn(Pool& pool, const Context& ctx, F f) {
  const Send send = std::move(f);
  for (size_t attempt = 0;; ++attempt) {
    auto lease = co_await pool.Acquire(ctx);
    if (!lease) co_return Fail(lease.error());
    Result<ResultPtr> r = co_await (*lease)->Run(ctx, send);
    const bool retry = !r && (*lease)->Broken() && lease->Reused() && !ctx.Done() &&
                       attempt <= pool.Max();
    if (!retry) co_return r;
  }
}

}  // namespace

// Runs one of the gateway's prepared statements on a pipe. A pipe found broken that had
// served before (the server restarted, say) is replaced and the statement tried once more.
asio::awaitable<Result<ResultPtr>> WithPipe(Pipes& pipes, const Context& ctx, Send send,
                                            bool read_only, std::string row = {}) {
  for (int attempt = 0;; ++attempt) {
    auto [pipe, reused] = pipes.Pick();
    if (!pipe) co_return Fail("store: closed");
    auto r = co_await pipe->Exec(ctx, send, read_only, row);
    if (r || !pipe->Broken() || !reused || ctx.Done() || attempt > 0) co_return r;
  }
}

asio::awaitable<Result<APIKeyOwner>> Store::LiveAPIKey(Context ctx, std::string key) {
  const Params p = Params::Of(key, UTCText(std::chrono::system_clock::now()));
  // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
  Send send = [p](PGconn* pg) { return p.Send(pg, kLiveAPIKey, true, 1); };
  auto r = co_await WithPipe(*pipes_, ctx, std::move(send), true);
  if (!r) co_return Fail(Error::Wrap("store: live api key", r.error()));
  PGresult* res = r->get();
  if (PQntuples(res) == 0) co_return Fail(ErrNoAPIKey);
  co_return APIKeyOwner{Field(res, 0, "app_id"), Field(res, 0, "organization_id"),
                        Field(res, 0, "secret_sealed"), BigEndian(Field(res, 0, "kek_version"))};
}

asio::awaitable<Status> Store::TouchAPIKey(Context ctx, std::string key,
                                           std::chrono::microseconds interval) {
  const auto t = std::chrono::system_clock::now();
  const Params p = Params::Of(UTCText(t), key, UTCText(t - interval));
  Send send = [p](PGconn* pg) { return p.Send(pg, kTouchAPIKey, true, 1); };
  auto r = co_await WithPipe(*pipes_, ctx, std::move(send), false, key);
  if (!r) co_return Fail(Error::Wrap("store: touch api key", r.error()));
  co_return Status{};
}

asio::awaitable<Status> Store::Ping(Context ctx) {
  auto r = co_await WithConn(*pool_, ctx, [](PGconn* pg) { return PQsendQuery(pg, "SELECT 1"); });
  if (!r) co_return Fail(Error::Wrap("store: ping", r.error()));
  co_return Status{};
}

asio::awaitable<Status> Store::Migrate(Context ctx) {
  auto r = co_await WithConn(*pool_, ctx, [](PGconn* pg) { return PQsendQuery(pg, kSchemaSQL); });
  if (!r) co_return Fail(Error::Wrap("store: migrate", r.error()));
  co_return Status{};
}

asio::awaitable<Status> Store::EnsureApp(Context ctx, std::string app_id,
                                         std::string organization_id) {
  const Params p = Params::Of(app_id, organization_id);
  auto r = co_await WithConn(*pool_, ctx, [&](PGconn* pg) {
    return p.Send(pg,
                  "INSERT INTO apps (id, organization_id) VALUES ($1, $2) "
                  "ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id RETURNING organization_id",
                  false, 0);
  });
  if (!r) co_return Fail(Error::Wrap("store: ensure app", r.error()));
  const std::string existing = Field(r->get(), 0, "organization_id");
  if (existing != organization_id) {
    co_return Fail("store: app " + Quote(app_id) + " belongs to organization " + Quote(existing));
  }
  co_return Status{};
}

asio::awaitable<Status> Store::InsertAPIKey(Context ctx, NewAPIKey k) {
  Params p = Params::Of(k.ID, k.AppID, k.Name, k.Env, k.Sealed, std::to_string(k.KEKVersion),
                        k.Last4, k.CreatedBy, k.ExpiresAt);
  p.binary.push_back(4);
  auto r = co_await WithConn(*pool_, ctx, [&](PGconn* pg) {
    return p.Send(pg,
                  "INSERT INTO api_keys (id, app_id, name, environment, secret_sealed, "
                  "kek_version, last4, created_by, expires_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
                  false, 0);
  });
  if (!r) co_return Fail(Error::Wrap("store: insert api key", r.error()));
  co_return Status{};
}

asio::awaitable<Result<bool>> Store::RevokeAPIKey(Context ctx, std::string key,
                                                  std::string revoked_by) {
  const Params p = Params::Of(UTCText(std::chrono::system_clock::now()), revoked_by, key);
  auto r = co_await WithConn(*pool_, ctx, [&](PGconn* pg) {
    return p.Send(pg,
                  "UPDATE api_keys SET revoked_at = $1, revoked_by = $2 "
                  "WHERE id = $3 AND revoked_at IS NULL",
                  false, 0);
  });
  if (!r) co_return Fail(Error::Wrap("store: revoke api key", r.error()));
  co_return std::string_view(PQcmdTuples(r->get())) != "0";
}

asio::awaitable<Result<std::vector<APIKeyInfo>>> Store::ListAPIKeys(Context ctx,
                                                                    std::string app_id) {
  const Params p = Params::Of(app_id);
  auto r = co_await WithConn(*pool_, ctx, [&](PGconn* pg) {
    return p.Send(
        pg,
        "SELECT k.id, k.app_id, coalesce(ap.organization_id, '') AS organization_id, k.name, "
        "k.environment, k.last4, k.created_by, "
        "to_char(k.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS created_at, "
        "to_char(k.expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS expires_at, "
        "to_char(k.last_used_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS last_used_at, "
        "to_char(k.revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS revoked_at "
        "FROM api_keys AS k LEFT JOIN apps AS ap ON ap.id = k.app_id "
        "WHERE ($1 = '' OR k.app_id = $1) ORDER BY k.created_at, k.id",
        false, 0);
  });
  if (!r) co_return Fail(Error::Wrap("store: list api keys", r.error()));
  std::vector<APIKeyInfo> out;
  PGresult* res = r->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    out.push_back({Field(res, i, "id"), Field(res, i, "app_id"), Field(res, i, "organization_id"),
                   Field(res, i, "name"), Field(res, i, "environment"), Field(res, i, "last4"),
                   Field(res, i, "created_by"), Field(res, i, "created_at"),
                   NullableField(res, i, "expires_at"), NullableField(res, i, "last_used_at"),
                   NullableField(res, i, "revoked_at")});
  }
  co_return out;
}

}  // namespace tessivo::store
