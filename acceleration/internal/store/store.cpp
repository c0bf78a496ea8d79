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

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// An error the server ends the session with (it is shutting down, the backend was terminated):
// the connection is done for even before libpq has seen it close.
bool EndsSession(const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

std::string PgMessage(const char* m) {
  return std::string(TrimSpace(m ? std::string_view(m) : std::string_view("unknown error")));
}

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

// One PostgreSQL connection in non-blocking mode.
struct PgConn {
  PGconn* pg = nullptr;
  bool broken = false;
  bool prepared = false;  // the gateway's two statements
  ~PgConn() {
    if (pg) PQfinish(pg);
  }
};

// Waits until the connection's socket is ready, or the context ends. The descriptor is lent to
// Asio only for the wait and released before libpq can close it.
static asio::awaitable<Status> WaitSocket(PgConn& c, asio::posix::descriptor_base::wait_type type,
                                          const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  const int fd = PQsocket(c.pg);
  if (fd < 0) {
    c.broken = true;
    co_return Fail("connection has no socket");
  }
  asio::posix::stream_descriptor sd(ex, fd);
  struct Lend {
    asio::posix::stream_descriptor& sd;
    ~Lend() { sd.release(); }
  } lend{sd};
  boost::system::error_code ec;
  if (ctx.deadline) {
    asio::steady_timer timer(ex, *ctx.deadline);
    auto which = co_await (sd.async_wait(type, use_tuple) || timer.async_wait(use_tuple));
    if (which.index() == 1) {
      c.broken = true;  // a statement may be in flight: the connection cannot be trusted
      co_return Fail("context deadline exceeded");
    }
    ec = std::get<0>(std::get<0>(which));
  } else {
    std::tie(ec) = co_await sd.async_wait(type, use_tuple);
  }
  if (ec) {
    c.broken = true;
    co_return Fail(ec.message());
  }
  co_return Status{};
}

// Sends one query with `send` and collects its result.
template <class Send>
static asio::awaitable<Result<ResultPtr>> Run(PgConn& c, const Context& ctx, Send send) {
  using asio::posix::descriptor_base;
  if (send(c.pg) != 1) {
    if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
    co_return Fail(PgMessage(PQerrorMessage(c.pg)));
  }
  for (;;) {
    const int f = PQflush(c.pg);
    if (f == 0) break;
    if (f < 0) {
      c.broken = true;
      co_return Fail(PgMessage(PQerrorMessage(c.pg)));
    }
    if (auto st = co_await WaitSocket(c, descriptor_base::wait_write, ctx); !st) co_return Fail(st.error());
  }
  ResultPtr last(nullptr, PQclear);
  for (;;) {
    while (PQisBusy(c.pg)) {
      if (auto st = co_await WaitSocket(c, descriptor_base::wait_read, ctx); !st) co_return Fail(st.error());
      if (PQconsumeInput(c.pg) != 1) {
        c.broken = true;
        co_return Fail(PgMessage(PQerrorMessage(c.pg)));
      }
    }
    PGresult* r = PQgetResult(c.pg);
    if (r == nullptr) break;
    // Keep the first failure, else the last result.
    if (!last || PQresultStatus(last.get()) == PGRES_TUPLES_OK ||
        PQresultStatus(last.get()) == PGRES_COMMAND_OK) {
      last.reset(r);
    } else {
      PQclear(r);
    }
  }
  if (!last) co_return Fail("no result");
  const auto status = PQresultStatus(last.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    if (PQstatus(c.pg) == CONNECTION_BAD || EndsSession(last.get())) c.broken = true;
    co_return Fail(PgMessage(PQresultErrorMessage(last.get())));
  }
  co_return std::move(last);
}

static asio::awaitable<Result<std::unique_ptr<PgConn>>> Connect(const std::string& dsn,
                                                                 const Context& ctx) {
  using asio::posix::descriptor_base;
  auto c = std::make_unique<PgConn>();
  c->pg = PQconnectStart(dsn.c_str());
  if (c->pg == nullptr) co_return Fail("out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD) co_return Fail(PgMessage(PQerrorMessage(c->pg)));
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return Fail(PgMessage(PQerrorMessage(c->pg)));
    auto waited = co_await WaitSocket(
        *c, st == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write, ctx);
    if (!waited) co_return Fail(waited.error());
    st = PQconnectPoll(c->pg);
  }
  if (PQsetnonblocking(c->pg, 1) != 0) co_return Fail(PgMessage(PQerrorMessage(c->pg)));
  co_return std::move(c);
}

// The gateway's two statements are prepared once per connection, on its first use for them.
static asio::awaitable<Status> EnsurePrepared(PgConn& c, const Context& ctx) {
  if (c.prepared) co_return Status{};
  for (const auto& [name, sql] :
       {std::pair{kLiveAPIKey, kLiveAPIKeySQL}, std::pair{kTouchAPIKey, kTouchAPIKeySQL}}) {
    auto r = co_await Run(c, ctx, [&](PGconn* pg) { return PQsendPrepare(pg, name, sql, 0, nullptr); });
    if (!r) {
      // A half-prepared connection would fail the other statement later: start afresh.
      c.broken = true;
      co_return Fail(Error::Wrap("prepare", r.error()));
    }
  }
  c.prepared = true;
  co_return Status{};
}

class Pool {
 public:
  Pool(std::string dsn, size_t max) : dsn_(std::move(dsn)), max_(max ? max : 1) {}

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<PgConn> c, bool reused)
        : pool_(pool), c_(std::move(c)), reused_(reused) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease() {
      if (c_) pool_->Release(std::move(c_));
    }
    PgConn& operator*() { return *c_; }
    // The connection had served before: it may have gone stale while idle.
    bool Reused() const { return reused_; }

   private:
    Pool* pool_;
    std::unique_ptr<PgConn> c_;
    bool reused_;
  };

  size_t Max() const { return max_; }

  asio::awaitable<Result<Lease>> Acquire(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::unique_lock lock(mu_);
      if (closed_) co_return Fail("store: closed");
      while (!idle_.empty()) {
        std::unique_ptr<PgConn> c = std::move(idle_.back());
        idle_.pop_back();
        if (PQstatus(c->pg) == CONNECTION_BAD) {
          --open_;
          continue;
        }
        co_return Lease(this, std::move(c), true);
      }
      if (open_ < max_) {
        ++open_;
      } else {
        waiter = std::make_shared<Waiter>(ex);
        waiters_.push_back(waiter);
      }
    }
    if (waiter) {
      waiter->timer.expires_at(ctx.deadline.value_or(asio::steady_timer::time_point::max()));
      co_await waiter->timer.async_wait(use_tuple);
      std::unique_lock lock(mu_);
      if (!waiter->woken) {
        waiters_.remove(waiter);
        co_return Fail("no free connection before the deadline");
      }
      if (waiter->conn) co_return Lease(this, std::move(waiter->conn), true);
      if (!waiter->may_open) co_return Fail("store: closed");
    }
    // This request holds a slot: open a connection for it.
    auto c = co_await Connect(dsn_, ctx);
    if (!c) {
      std::lock_guard lock(mu_);
      --open_;
      HandOverSlot();
      co_return Fail(c.error());
    }
    co_return Lease(this, std::move(*c), false);
  }

  void Release(std::unique_ptr<PgConn> c) {
    const bool bad = c->broken || PQstatus(c->pg) == CONNECTION_BAD ||
                     PQtransactionStatus(c->pg) != PQTRANS_IDLE;
    std::unique_ptr<PgConn> drop;
    {
      std::lock_guard lock(mu_);
      if (bad || closed_) {
        drop = std::move(c);
        --open_;
        HandOverSlot();
      } else if (auto w = PopWaiter()) {
        w->conn = std::move(c);
        Wake(w);
      } else {
        idle_.push_back(std::move(c));
      }
    }
  }

  void Close() {
    std::vector<std::unique_ptr<PgConn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
      while (auto w = PopWaiter()) Wake(w);
    }
  }

  size_t Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::unique_ptr<PgConn> conn;
    bool may_open = false;
    bool woken = false;
  };

  std::shared_ptr<Waiter> PopWaiter() {
    if (waiters_.empty()) return nullptr;
    auto w = waiters_.front();
    waiters_.pop_front();
    return w;
  }

  // The waiter's timer belongs to its own event loop: cancel it there.
  static void Wake(const std::shared_ptr<Waiter>& w) {
    w->woken = true;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

  // A connection went away: the first waiter may open a new one in its place.
  void HandOverSlot() {
    if (closed_) return;
    if (auto w = PopWaiter()) {
      ++open_;
      w->may_open = true;
      Wake(w);
    }
  }

  const std::string dsn_;
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  size_t open_ = 0;
  bool closed_ = false;
};

// A connection in pipeline mode, shared by concurrent statements: the statements submitted
// while a batch is out go together in the next one, and the results come back in the same
// order. Under load one round trip to the server carries the statements of many requests, so
// the server and we wake up, send and receive once for several of them.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  using Send = std::function<int(PGconn*)>;

  explicit Pipe(std::string dsn) : dsn_(std::move(dsn)) {}

  // Runs one statement and waits for its result under the context. A statement that writes
  // names the row it locks, `row`: a batch's writes take their rows in that order.
  asio::awaitable<Result<ResultPtr>> Exec(const Context& ctx, Send send, bool read_only,
                                          std::string row = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto p = std::make_shared<Pending>(ex, std::move(send));
    p->read_only = read_only;
    p->row = std::move(row);
    bool connect = false;
    {
      std::lock_guard lock(mu_);
      switch (state_) {
        case kBroken: co_return Fail(broken_.value_or(Error("connection is broken")));
        case kNew: state_ = kConnecting; connect = true; [[fallthrough]];
        case kConnecting: queued_.push_back(p); break;
        case kReady:
          unsent_.push_back(p);
          WakeReaderLocked();
          break;
      }
      ++in_flight_;
    }
    if (connect) asio::co_spawn(ex, Connect(ctx), asio::detached);

    p->wake.expires_at(ctx.deadline.value_or(asio::steady_timer::time_point::max()));
    {
      std::unique_lock lock(mu_);
      if (!p->done) {
        lock.unlock();
        co_await p->wake.async_wait(use_tuple);
      }
    }
    std::lock_guard lock(mu_);
    --in_flight_;
    if (!p->done) {
      p->abandoned = true;  // its result is dropped when it comes
      // A server that keeps a statement past its deadline cannot be trusted with the next
      // ones: the pipe is replaced, and those waiting on it fail (and are tried again).
      BreakLocked(Error("context deadline exceeded"));
      co_return Fail("context deadline exceeded");
    }
    if (p->error) co_return Fail(*p->error);
    co_return std::move(p->result);
  }

  bool Broken() const {
    std::lock_guard lock(mu_);
    return state_ == kBroken;
  }
  size_t InFlight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  bool Open() const {
    std::lock_guard lock(mu_);
    return state_ == kReady || state_ == kConnecting;
  }

  void Close(const Error& why) {
    std::lock_guard lock(mu_);
    BreakLocked(why);
  }

 private:
  struct Pending {
    Pending(const asio::any_io_executor& ex, Send s) : wake(ex), send(std::move(s)) {}
    asio::steady_timer wake;
    const std::thread::id thread = std::this_thread::get_id();
    Send send;
    ResultPtr result{nullptr, PQclear};
    std::optional<Error> error;
    bool done = false;
    bool abandoned = false;
    bool read_only = false;
    std::string row;       // the row a write locks
    bool skipped = false;  // not run: a neighbour in its transaction failed
  };

  // Wakes the statement's coroutine. On its own thread the timer is cancelled at once, so that
  // the coroutine runs before the reader closes its next batch and its next statement joins it.
  static void Complete(const std::shared_ptr<Pending>& p) {
    p->done = true;
    if (p->thread == std::this_thread::get_id()) {
      p->wake.cancel();
    } else {
      asio::post(p->wake.get_executor(), [p] { p->wake.cancel(); });
    }
  }

  // Hands the queued statements to libpq as one batch: one transaction, ended by one sync
  // point, at which libpq sends it all in one piece. Reads go first, then the writes in the
  // order of the rows they lock, so that two batches on two connections always lock rows in
  // the same order and never wait on each other in a cycle. A write's result stands only once
  // its transaction has committed (see DrainLocked). Statements are handed over only here, when
  // the batch is closed: libpq sends whatever it holds whenever it reads, which would split the
  // batch.
  bool CloseBatchLocked() {
    if (unsent_.empty()) return true;
    auto writes = std::stable_partition(unsent_.begin(), unsent_.end(),
                                        [](const auto& p) { return p->read_only; });
    std::stable_sort(writes, unsent_.end(),
                     [](const auto& a, const auto& b) { return a->row < b->row; });
    bool ok = true;
    bool any = false;
    for (auto& p : unsent_) {
      if (p->send(conn_.pg) != 1) {
        const Error why(PgMessage(PQerrorMessage(conn_.pg)));
        if (PQstatus(conn_.pg) == CONNECTION_BAD) {
          ok = false;
          break;
        }
        p->error = why;
        if (!p->abandoned) Complete(p);
        continue;
      }
      sent_.push_back(p);
      any = true;
    }
    if (ok && any) {
      ok = PQpipelineSync(conn_.pg) == 1;
      sent_.push_back(nullptr);  // where the sync result comes
    }
    // A broken connection fails what was sent and what was not alike.
    if (!ok) BreakLocked(Error(PgMessage(PQerrorMessage(conn_.pg))));
    unsent_.clear();
    return ok;
  }

  void BreakLocked(const Error& why) {
    if (state_ == kBroken) return;
    state_ = kBroken;
    broken_ = why;
    for (auto* list : {&sent_, &queued_, &unsent_, &held_}) {
      for (auto& p : *list) {
        if (p && !p->done && !p->abandoned) {
          p->error = why;
          Complete(p);
        }
      }
      list->clear();
    }
    WakeReaderLocked();
  }

  // Drops the pipe without waking anyone: those waiting went away with the event loop.
  void AbandonLocked() {
    state_ = kBroken;
    broken_ = Error("the event loop stopped");
    for (auto* list : {&sent_, &queued_, &unsent_, &held_}) list->clear();
  }

  // Gets the reader going: out of its idle wait when there is a batch to send, or out of
  // any wait when the pipe breaks.
  void WakeReaderLocked() {
    if (!reader_) return;
    if (!(reader_->idle || state_ == kBroken)) return;
    reader_->idle = false;
    if (reader_->thread == std::this_thread::get_id()) {
      reader_->Cancel();
      return;
    }
    asio::post(reader_->idle_timer.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        if (self->reader_) self->reader_->Cancel();
      }
    });
  }

  // Connects under the deadline of the statement that asked for the connection.
  asio::awaitable<void> Connect(Context ctx) {
    auto self = shared_from_this();
    auto c = co_await store::Connect(dsn_, ctx);
    if (c) {
      auto prepared = co_await EnsurePrepared(**c, ctx);
      if (!prepared) c = Fail(prepared.error());
    }
    if (c && PQenterPipelineMode((*c)->pg) != 1) c = Fail(PgMessage(PQerrorMessage((*c)->pg)));
    {
      std::lock_guard lock(mu_);
      if (!c) {
        BreakLocked(c.error());
        co_return;
      }
      if (state_ == kBroken) co_return;  // closed meanwhile
      std::swap(conn_.pg, (*c)->pg);
      state_ = kReady;
      for (auto& p : queued_) unsent_.push_back(p);
      queued_.clear();
    }
    co_await Reader();
  }

  // What the reader waits on, reachable from other coroutines to wake it.
  struct ReaderState {
    ReaderState(const asio::any_io_executor& ex, int fd) : socket(ex, fd), idle_timer(ex) {
      idle_timer.expires_at(asio::steady_timer::time_point::max());
    }
    void Cancel() {
      idle_timer.cancel();
      socket.cancel();
    }
    asio::posix::stream_descriptor socket;
    asio::steady_timer idle_timer;
    const std::thread::id thread = std::this_thread::get_id();
    bool idle = false;
  };

  // Runs for as long as the connection: closes a batch, sends it, reads results until nothing
  // is outstanding, and waits for the next batch.
  asio::awaitable<void> Reader() {
    auto self = shared_from_this();
    using asio::posix::descriptor_base;
    auto ex = co_await asio::this_coro::executor;
    std::optional<ReaderState> rs;
    {
      std::lock_guard lock(mu_);
      if (state_ != kReady) co_return;
      rs.emplace(ex, PQsocket(conn_.pg));
      reader_ = &*rs;
    }
    // The socket is lent to the event loop for as long as the reader runs, and given back
    // before libpq could close it.
    struct Lend {
      Pipe& pipe;
      std::optional<ReaderState>& rs;
      ~Lend() {
        std::lock_guard lock(pipe.mu_);
        pipe.reader_ = nullptr;
        rs->socket.release();
        // The reader stops on its own only once the pipe is broken. Otherwise its event loop
        // went away with it, and with it whatever waits on this pipe's results: a new pipe
        // takes over.
        if (pipe.state_ == kReady) pipe.AbandonLocked();
      }
    } lend{*this, rs};

    for (;;) {
      // One turn of the event loop first: statements that are about to be submitted (those of
      // the requests just handed their results, above all) join this batch.
      co_await asio::post(ex, asio::use_awaitable);
      enum { kStop, kIdle, kRead, kWrite } next = kRead;
      {
        std::lock_guard lock(mu_);
        if (state_ != kReady || !CloseBatchLocked()) {
          next = kStop;
        } else if (sent_.empty()) {
          next = kIdle;
          rs->idle = true;
        } else if (const int f = PQflush(conn_.pg); f < 0) {
          BreakLocked(Error(PgMessage(PQerrorMessage(conn_.pg))));
          next = kStop;
        } else if (f == 1) {
          next = kWrite;
        }
      }
      if (next == kStop) co_return;
      if (next == kIdle) {
        co_await rs->idle_timer.async_wait(use_tuple);
        continue;
      }
      auto [ec] = co_await rs->socket.async_wait(
          next == kRead ? descriptor_base::wait_read : descriptor_base::wait_write, use_tuple);
      std::lock_guard lock(mu_);
      if (state_ != kReady) co_return;
      if (ec == asio::error::operation_aborted) continue;  // woken for nothing
      if (ec) {
        BreakLocked(Error(ec.message()));
        co_return;
      }
      if (next == kRead && PQconsumeInput(conn_.pg) != 1) {
        BreakLocked(Error(PgMessage(PQerrorMessage(conn_.pg))));
        co_return;
      }
      DrainLocked();
    }
  }

  // Hands every complete result to its statement. Each statement's results end with a null
  // result; each batch ends with a sync result. A read is handed its result at once; a write
  // waits for the sync point: if a statement of its transaction failed, the transaction was
  // rolled back and the write goes in the next batch; if the commit failed, so did the write.
  void DrainLocked() {
    std::optional<Error> ended;
    std::vector<std::shared_ptr<Pending>> retry;
    bool after_null = false;
    while (!sent_.empty() && !PQisBusy(conn_.pg)) {
      PGresult* r = PQgetResult(conn_.pg);
      const std::shared_ptr<Pending> p = sent_.front();
      if (p == nullptr) {  // the batch's sync point
        if (r == nullptr) {
          if (after_null) break;
          after_null = true;
          continue;
        }
        after_null = false;
        const auto status = PQresultStatus(r);
        if (status == PGRES_PIPELINE_SYNC) {
          sent_.pop_front();
          for (auto& w : held_) {
            if (batch_failed_) {
              if (!w->abandoned) retry.push_back(w);
              continue;
            }
            if (commit_error_) w->error = *commit_error_;
            if (!w->abandoned) Complete(w);
          }
          held_.clear();
          batch_failed_ = false;
          commit_error_.reset();
        } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
          if (!commit_error_) commit_error_ = Error(PgMessage(PQresultErrorMessage(r)));
          if (EndsSession(r)) ended = *commit_error_;
        }
        PQclear(r);
        continue;
      }
      after_null = false;
      if (r == nullptr) {  // the end of this statement's results
        sent_.pop_front();
        if (p->skipped && !p->error) {
          // Its transaction failed before it ran: it goes in the next batch.
          p->skipped = false;
          if (!p->abandoned) retry.push_back(p);
          continue;
        }
        if (!p->result && !p->error) p->error = Error("no result");
        if (p->error) batch_failed_ = true;
        if (!p->error && !p->read_only) {
          held_.push_back(p);
          continue;
        }
        if (!p->abandoned) Complete(p);
        continue;
      }
      const auto status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_ABORTED) {
        p->skipped = true;
        PQclear(r);
        continue;
      }
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        if (!p->error) p->error = Error(PgMessage(PQresultErrorMessage(r)));
        if (EndsSession(r)) ended = *p->error;
        PQclear(r);
      } else {
        p->result.reset(r);
      }
    }
    for (auto& p : retry) p->result.reset();
    unsent_.insert(unsent_.end(), retry.begin(), retry.end());
    if (ended) {
      BreakLocked(*ended);
    } else if (PQstatus(conn_.pg) == CONNECTION_BAD) {
      BreakLocked(Error(PgMessage(PQerrorMessage(conn_.pg))));
    }
  }

  const std::string dsn_;
  mutable std::mutex mu_;
  PgConn conn_;
  enum { kNew, kConnecting, kReady, kBroken } state_ = kNew;
  std::optional<Error> broken_;
  std::deque<std::shared_ptr<Pending>> queued_;  // waiting for the connection
  std::deque<std::shared_ptr<Pending>> unsent_;  // for the next batch
  std::deque<std::shared_ptr<Pending>> sent_;    // sent, results not all in
  std::deque<std::shared_ptr<Pending>> held_;    // writes of the batch out, until it commits
  bool batch_failed_ = false;                    // a statement of the batch out failed
  std::optional<Error> commit_error_;            // the batch out failed at its sync point
  ReaderState* reader_ = nullptr;                // while the reader runs
  size_t in_flight_ = 0;
};

// A fixed number of pipes; a broken one is replaced on the next statement.
class Pipes {
 public:
  Pipes(std::string dsn, size_t n) : dsn_(std::move(dsn)), pipes_(n ? n : 1) {}

  // This thread's pipe, and whether it had served before. Each event loop thread keeps to one
  // pipe, so that a statement's result is handed over on the thread that waits for it.
  std::pair<std::shared_ptr<Pipe>, bool> Pick() {
    static std::atomic<size_t> next_slot{0};
    thread_local const size_t slot = next_slot++;
    std::lock_guard lock(mu_);
    if (closed_ || pipes_.empty()) return {nullptr, false};
    auto& p = pipes_[slot % pipes_.size()];
    if (!p || p->Broken()) {
      p = std::make_shared<Pipe>(dsn_);
      return {p, false};
    }
    return {p, true};
  }

  void Close() {
    std::vector<std::shared_ptr<Pipe>> pipes;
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
  std::vector<std::shared_ptr<Pipe>> pipes_;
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
asio::awaitable<Result<ResultPtr>> WithConn(Pool& pool, const Context& ctx, F send) {
  for (size_t attempt = 0;; ++attempt) {
    auto lease = co_await pool.Acquire(ctx);
    if (!lease) co_return Fail(lease.error());
    Result<ResultPtr> r = co_await Run(**lease, ctx, send);
    const bool retry = !r && (**lease).broken && lease->Reused() && !ctx.Done() &&
                       attempt <= pool.Max();
    if (!retry) co_return r;
  }
}

}  // namespace

// Runs one of the gateway's prepared statements on a pipe. A pipe found broken that had
// served before (the server restarted, say) is replaced and the statement tried once more.
asio::awaitable<Result<ResultPtr>> WithPipe(Pipes& pipes, const Context& ctx, Pipe::Send send,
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
  Pipe::Send send = [p](PGconn* pg) { return p.Send(pg, kLiveAPIKey, true, 1); };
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
  Pipe::Send send = [p](PGconn* pg) { return p.Send(pg, kTouchAPIKey, true, 1); };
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
