/*
 * Runs the key store's SQL and maps the rows to plain structs. Each statement method looks up its
 * entry in one compile-time table and passes it with its parameters to Exec, which sends hot
 * statements down the calling loop's pipeline and the rest over a leased pool connection, and
 * repeats an attempt when the retry policy allows. Open splits the connection bound between those
 * two paths. Parameter order in each method must match the $n of its SQL, and the column names
 * read must match its SELECT list, as the compiler checks neither.
 */
#include "store.hpp"

#include <libpq-fe.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "connection.hpp"
#include "pipeline.hpp"
#include "pipes.hpp"
#include "pool.hpp"
#include "schema_sql.hpp"
#include "statement.hpp"
#include "tessivo/text.hpp"

namespace tessivo::store {

namespace {
constinit Error::Sentinel kNoAPIKey("store: no such api key");
}  // namespace
constinit const Error ErrNoAPIKey(kNoAPIKey);

namespace asio = boost::asio;

namespace {

// Every statement the store sends. A new one is an entry here and the method that maps its rows.
constexpr std::array kStatements = {
    Statement{"live_api_key", Kind::kHotRead,
              "SELECT k.app_id, k.secret_sealed, k.kek_version, ap.organization_id "
              "FROM api_keys AS k JOIN apps AS ap ON ap.id = k.app_id "
              "WHERE (k.id = $1) AND (k.revoked_at IS NULL) "
              "AND (k.expires_at IS NULL OR k.expires_at > $2)"},
    // A row that someone else holds locked (an operator's open transaction) is skipped, not
    // waited for: the touch is bookkeeping that may lag, and a wait would hold up every lookup
    // batched behind it on the connection.
    Statement{"touch_api_key", Kind::kHotWrite,
              "UPDATE api_keys AS k SET last_used_at = $1 "
              "WHERE (id = $2) AND (last_used_at IS NULL OR last_used_at < $3) "
              "AND (id IN (SELECT id FROM api_keys WHERE id = $2 FOR UPDATE SKIP LOCKED))",
              /*lock_param=*/1},
    Statement{"ping", Kind::kOperator, "SELECT 1", -1, 0, /*script=*/true},
    Statement{"migrate", Kind::kOperator, kSchemaSQL, -1, 0, /*script=*/true},
    Statement{"ensure_app", Kind::kOperator,
              "INSERT INTO apps (id, organization_id) VALUES ($1, $2) "
              "ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id RETURNING organization_id"},
    Statement{"insert_api_key", Kind::kOperator,
              "INSERT INTO api_keys (id, app_id, name, environment, secret_sealed, "
              "kek_version, last4, created_by, expires_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
              -1, /*binary_params=*/1u << 4},
    Statement{"revoke_api_key", Kind::kOperator,
              "UPDATE api_keys SET revoked_at = $1, revoked_by = $2 "
              "WHERE id = $3 AND revoked_at IS NULL"},
    Statement{
        "list_api_keys", Kind::kOperator,
        "SELECT k.id, k.app_id, coalesce(ap.organization_id, '') AS organization_id, k.name, "
        "k.environment, k.last4, k.created_by, "
        "to_char(k.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS created_at, "
        "to_char(k.expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS expires_at, "
        "to_char(k.last_used_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS "
        "last_used_at, "
        "to_char(k.revoked_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS revoked_at "
        "FROM api_keys AS k LEFT JOIN apps AS ap ON ap.id = k.app_id "
        "WHERE ($1 = '' OR k.app_id = $1) ORDER BY k.created_at, k.id"},
};

// The statement called `name`; a name not in the table does not compile.
consteval const Statement& Named(std::string_view name) {
  for (const auto& s : kStatements) {
    if (name == s.name) return s;
  }
  // Reached only during compilation, where a throw is not a constant expression and so stops the
  // build. The reference returned above points into the static table, which meets SendOf's rule
  // that the statement outlive the send.
  throw "no such statement";
}

// Opens a pipelined connection with the hot statements prepared, in the table's order.
Connector HotConnector(std::string dsn) {
  return
      [dsn = std::move(dsn)](Context ctx) -> asio::awaitable<Result<std::unique_ptr<Connection>>> {
        auto c = co_await Connection::Open(dsn, ctx);
        if (!c) co_return Fail(c.error());
        std::vector<std::pair<std::string, std::string>> hot;
        for (const auto& s : kStatements) {
          if (s.Hot()) hot.emplace_back(s.name, s.sql);
        }
        // On failure c goes out of scope here and its connection with it, so a caller gets only
        // connections on which the hot names can be sent.
        if (auto st = co_await (*c)->Prepare(ctx, hot); !st) co_return Fail(st.error());
        co_return std::move(*c);
      };
}

// A time in UTC as PostgreSQL reads a timestamptz, to the microsecond:
// "2026-12-15 13:05:37.123456+00".
std::string UTCText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = time_point_cast<microseconds>(t);
  // floor rounds down even before 1970, so the time of day left in us - day is never negative and
  // its fields below can print as unsigned digits.
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss hms(us - day);
  char buf[32];
  auto put = [&buf](size_t at, unsigned v, size_t width) {
    // Fills from the last digit back, padding with zeros: put(5, 3, 2) writes 0 at index 5 and 3
    // at index 6. A value wider than its field would lose its leading digits.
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

// Row mapping: a column's text (or bytes, in binary results), "" when NULL.
std::string Field(PGresult* r, int row, const char* column) {
  const int col = PQfnumber(r, column);
  // A column name absent from the result reads as empty too, so a misspelt name shows up as
  // missing data and not as an error.
  if (col < 0 || PQgetisnull(r, row, col)) return {};
  // Copied by length because a binary column, such as secret_sealed in the hot read, may hold zero
  // bytes that would cut a C string short.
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
  // The width picks the sign extension: the four bytes FF FF FF FE give 4294967294 in v and -2
  // here. Eight bytes need no narrowing, and no bytes (a NULL) give 0.
  if (bytes.size() == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  if (bytes.size() == 2) return static_cast<int16_t>(static_cast<uint16_t>(v));
  return static_cast<int64_t>(v);
}

// One try of a statement, on the loop's pipe or on a pooled connection.
struct Tried {
  Result<ResultPtr> result;
  Attempt attempt;
};

asio::awaitable<Tried> OnPipe(Pipes& pipes, const Statement& s, const Context& ctx,
                              const Send& send, std::string row) {
  Tried t{Fail("store: closed"), {}};
  auto [pipe, reused] = pipes.Pick(co_await asio::this_coro::executor);
  if (!pipe) co_return t;
  t.result = co_await pipe->Exec(ctx, send, s.kind == Kind::kHotRead, std::move(row));
  t.attempt.broken = pipe->Broken();
  t.attempt.reused = reused;
  co_return t;
}

asio::awaitable<Tried> OnPool(Pool& pool, const Context& ctx, const Send& send) {
  Tried t{Fail("store: closed"), {}};
  auto lease = co_await pool.Acquire(ctx);
  if (!lease) {
    // attempt.broken stays false, so a deadline passed in the queue or a failed connect is
    // reported at once and not tried again.
    t.result = Fail(lease.error());
    co_return t;
  }
  t.result = co_await (*lease)->Run(ctx, send);
  // Read while the lease is held. It ends as this coroutine returns, so a broken connection has
  // given up its slot before Exec tries again.
  t.attempt.broken = (*lease)->Broken();
  t.attempt.reused = lease->Reused();
  co_return t;
}

// Runs the statement where its kind says, tried again as the retry policy says. Failures read
// "store: NAME: ...".
asio::awaitable<Result<ResultPtr>> Exec(Pool& pool, Pipes& pipes, const Statement& s,
                                        const Context& ctx, Params params) {
  std::string row;
  if (s.kind == Kind::kHotWrite && s.lock_param >= 0 &&
      static_cast<size_t>(s.lock_param) < params.values.size()) {
    // Must be read before params is moved into SendOf. For touch_api_key, lock_param 1 is the key
    // id, $2 in the SQL.
    row = params.values[static_cast<size_t>(s.lock_param)].value_or("");
  }
  const Send send = SendOf(s, std::move(params));
  for (size_t number = 0;; ++number) {
    Tried t{Fail("no attempt"), {}};
    if (s.Hot()) {
      t = co_await OnPipe(pipes, s, ctx, send, row);
    } else {
      t = co_await OnPool(pool, ctx, send);
    }
    t.attempt.number = number;
    if (t.result || !TryAgain(s.kind, t.attempt, ctx, pool.Max())) {
      if (t.result) co_return std::move(t.result);
      pool.CountFailure();
      std::string what = s.name;
      std::replace(what.begin(), what.end(), '_', ' ');
      co_return Fail(Error::Wrap("store: " + what, t.result.error()));
    }
  }
}

}  // namespace

Result<std::shared_ptr<Store>> Store::Open(const std::string& dsn, Options options) {
  if (dsn.empty()) return Fail("store: dsn is required");
  char* err = nullptr;
  // Parses the string without connecting, so a malformed DSN fails here and a wrong host or
  // password only on first use. err is libpq's memory, null if even that could not be allocated.
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &err);
  if (parsed == nullptr) {
    std::string message = err ? PgMessage(err) : "cannot parse the dsn";
    PQfreemem(err);
    return Fail(std::move(message));
  }
  PQconninfoFree(parsed);
  // One pipelined connection per event loop (or core) for the gateway's statements; the rest of
  // the bound is for everything else.
  const size_t loops =
      options.pipes ? options.pipes : std::max(1u, std::thread::hardware_concurrency());
  // With options.pipes at 0, max_conns 16 and 8 cores give 8 pipes and 8 singles; max_conns 4 and
  // 8 cores give 4 pipes and 1 single, so 5 in all. Both stay at least 1, so neither kind of
  // statement is left without a connection.
  const size_t pipes = std::max<size_t>(1, std::min(options.max_conns, loops));
  const size_t singles = options.max_conns > pipes ? options.max_conns - pipes : 1;
  // The bound passed on is the sum after rounding up, not options.max_conns, and Connections
  // reports it as max.
  return std::shared_ptr<Store>(new Store(std::make_shared<Pool>(dsn, singles),
                                          std::make_shared<Pipes>(HotConnector(dsn), pipes),
                                          pipes + singles));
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

void Store::BindLoop(boost::asio::execution_context& loop, size_t index) {
  pipes_->Bind(loop, index);
}

size_t Store::OpenConnections() const { return pool_->Open() + pipes_->Open(); }

ConnectionStats Store::Connections() const {
  const size_t pipelined = pipes_->Open();
  return {max_conns_, pool_->Open() + pipelined, pool_->Lent() + pipelined, pool_->Waits(),
          pool_->Failures()};
}

asio::awaitable<Result<APIKeyOwner>> Store::LiveAPIKey(Context ctx, std::string key) {
  auto r = co_await Exec(*pool_, *pipes_, Named("live_api_key"), ctx,
                         Params::Of(key, UTCText(std::chrono::system_clock::now())));
  if (!r) co_return Fail(r.error());
  PGresult* res = r->get();
  // An unknown, revoked or expired key, or one whose app row is gone, ends the same way. The
  // statement itself succeeded, so this is not counted as a failure.
  if (PQntuples(res) == 0) co_return Fail(ErrNoAPIKey);
  co_return APIKeyOwner{Field(res, 0, "app_id"), Field(res, 0, "organization_id"),
                        Field(res, 0, "secret_sealed"), BigEndian(Field(res, 0, "kek_version"))};
}

asio::awaitable<Status> Store::TouchAPIKey(Context ctx, std::string key,
                                           std::chrono::microseconds interval) {
  // One reading of the clock serves both $1 and $3. With an interval of 60 seconds, a key last
  // used 30 seconds before t is left as it is.
  const auto t = std::chrono::system_clock::now();
  auto r = co_await Exec(*pool_, *pipes_, Named("touch_api_key"), ctx,
                         Params::Of(UTCText(t), key, UTCText(t - interval)));
  // An update of no rows is a success as well: the key was touched recently, is locked by someone
  // else, or does not exist.
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

asio::awaitable<Status> Store::Ping(Context ctx) {
  auto r = co_await Exec(*pool_, *pipes_, Named("ping"), ctx, Params{});
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

asio::awaitable<Status> Store::Migrate(Context ctx) {
  auto r = co_await Exec(*pool_, *pipes_, Named("migrate"), ctx, Params{});
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

asio::awaitable<Status> Store::EnsureApp(Context ctx, std::string app_id,
                                         std::string organization_id) {
  auto r =
      co_await Exec(*pool_, *pipes_, Named("ensure_app"), ctx, Params::Of(app_id, organization_id));
  if (!r) co_return Fail(r.error());
  // The conflict clause sets id to itself so that RETURNING yields the existing row, whose
  // organization is then compared; for a new app it is the one just inserted.
  const std::string existing = Field(r->get(), 0, "organization_id");
  if (existing != organization_id) {
    co_return Fail("store: app " + Quote(app_id) + " belongs to organization " + Quote(existing));
  }
  co_return Status{};
}

asio::awaitable<Status> Store::InsertAPIKey(Context ctx, NewAPIKey k) {
  // The order follows $1 to $9. Sealed comes fifth, index 4, because bit 4 of binary_params sends
  // that one as raw bytes; ExpiresAt without a value goes as NULL.
  auto r =
      co_await Exec(*pool_, *pipes_, Named("insert_api_key"), ctx,
                    Params::Of(k.ID, k.AppID, k.Name, k.Env, k.Sealed, std::to_string(k.KEKVersion),
                               k.Last4, k.CreatedBy, k.ExpiresAt));
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

asio::awaitable<Result<bool>> Store::RevokeAPIKey(Context ctx, std::string key,
                                                  std::string revoked_by) {
  auto r = co_await Exec(*pool_, *pipes_, Named("revoke_api_key"), ctx,
                         Params::Of(UTCText(std::chrono::system_clock::now()), revoked_by, key));
  if (!r) co_return Fail(r.error());
  // PQcmdTuples gives the affected row count as text. A key already revoked does not match the
  // WHERE, so it gives "0" and keeps its first revoked_at and revoked_by.
  co_return std::string_view(PQcmdTuples(r->get())) != "0";
}

asio::awaitable<Result<std::vector<APIKeyInfo>>> Store::ListAPIKeys(Context ctx,
                                                                    std::string app_id) {
  auto r = co_await Exec(*pool_, *pipes_, Named("list_api_keys"), ctx, Params::Of(app_id));
  if (!r) co_return Fail(r.error());
  std::vector<APIKeyInfo> out;
  PGresult* res = r->get();
  for (int i = 0; i < PQntuples(res); ++i) {
    // The last three stay nullopt when NULL, so a key that has no expiry or was never used is told
    // apart from one with an empty text.
    out.push_back({Field(res, i, "id"), Field(res, i, "app_id"), Field(res, i, "organization_id"),
                   Field(res, i, "name"), Field(res, i, "environment"), Field(res, i, "last4"),
                   Field(res, i, "created_by"), Field(res, i, "created_at"),
                   NullableField(res, i, "expires_at"), NullableField(res, i, "last_used_at"),
                   NullableField(res, i, "revoked_at")});
  }
  co_return out;
}

}  // namespace tessivo::store
