#include "pipeline.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>
#include "tessivo/awaitable.hpp"

namespace tessivo::store {

namespace asio = boost::asio;

namespace {
using tessivo::kUseTuple;

// What the reader does next.
enum ReaderStep { kStop, kIdle, kRead, kWrite };
}  // namespace

struct Pipeline::Pending {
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

// What the reader waits on, reachable from other coroutines to wake it.
struct Pipeline::ReaderState {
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

asio::awaitable<Result<ResultPtr>> Pipeline::Exec(const Context& ctx, Send send, bool read_only,
                                                  std::string row) {
  auto ex = co_await asio::this_coro::executor;
  auto p = std::make_shared<Pending>(ex, std::move(send));
  p->read_only = read_only;
  p->row = std::move(row);
  bool connect = false;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case kBroken:
        co_return Fail(broken_.value_or(Error("connection is broken")));
      case kNew:
        state_ = kConnecting;
        connect = true;
        [[fallthrough]];
      case kConnecting:
        queued_.push_back(p);
        break;
      case kReady:
        unsent_.push_back(p);
        WakeReaderLocked();
        break;
    }
  }
  if (connect) asio::co_spawn(ex, Connect(ctx), asio::detached);

  p->wake.expires_at(ctx.deadline.value_or(asio::steady_timer::time_point::max()));
  {
    std::unique_lock lock(mu_);
    if (!p->done) {
      lock.unlock();
      co_await p->wake.async_wait(kUseTuple);
    }
  }
  std::lock_guard lock(mu_);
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

bool Pipeline::Broken() const {
  std::lock_guard lock(mu_);
  return state_ == kBroken;
}

bool Pipeline::Open() const {
  std::lock_guard lock(mu_);
  return state_ == kReady || state_ == kConnecting;
}

void Pipeline::Close(const Error& why) {
  std::lock_guard lock(mu_);
  BreakLocked(why);
}

// Wakes the statement's coroutine. On its own thread the timer is cancelled at once, so that
// the coroutine runs before the reader closes its next batch and its next statement joins it.
void Pipeline::Complete(const std::shared_ptr<Pending>& p) {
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
bool Pipeline::CloseBatchLocked() {
  if (unsent_.empty()) return true;
  auto writes = std::stable_partition(unsent_.begin(), unsent_.end(),
                                      [](const auto& p) { return p->read_only; });
  std::stable_sort(writes, unsent_.end(),
                   [](const auto& a, const auto& b) { return a->row < b->row; });
  bool ok = true;
  bool any = false;
  for (auto& p : unsent_) {
    if (p->send(conn_->pg()) != 1) {
      const Error why(PgMessage(PQerrorMessage(conn_->pg())));
      if (PQstatus(conn_->pg()) == CONNECTION_BAD) {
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
    ok = PQpipelineSync(conn_->pg()) == 1;
    sent_.push_back(nullptr);  // where the sync result comes
  }
  // A broken connection fails what was sent and what was not alike.
  if (!ok) BreakLocked(Error(PgMessage(PQerrorMessage(conn_->pg()))));
  unsent_.clear();
  return ok;
}

void Pipeline::BreakLocked(const Error& why) {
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
void Pipeline::AbandonLocked() {
  state_ = kBroken;
  broken_ = Error("the event loop stopped");
  for (auto* list : {&sent_, &queued_, &unsent_, &held_}) list->clear();
}

// Gets the reader going: out of its idle wait when there is a batch to send, or out of
// any wait when the pipe breaks.
void Pipeline::WakeReaderLocked() {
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
asio::awaitable<void> Pipeline::Connect(Context ctx) {
  auto self = shared_from_this();
  auto c = co_await connect_(ctx);
  if (c && PQenterPipelineMode((*c)->pg()) != 1) c = Fail(PgMessage(PQerrorMessage((*c)->pg())));
  {
    std::lock_guard lock(mu_);
    if (!c) {
      BreakLocked(c.error());
      co_return;
    }
    if (state_ == kBroken) co_return;  // closed meanwhile
    conn_ = std::move(*c);
    state_ = kReady;
    for (auto& p : queued_) unsent_.push_back(p);
    queued_.clear();
  }
  co_await Reader();
}

// The socket is lent to the event loop for as long as the reader runs, and given back before
// libpq could close it. (Not a local type of the coroutine: g++ 12 fails on those here.)
struct Pipeline::ReaderLend {
  Pipeline& pipe;
  std::optional<ReaderState>& rs;
  ~ReaderLend() {
    std::lock_guard lock(pipe.mu_);
    pipe.reader_ = nullptr;
    rs->socket.release();
    // The reader stops on its own only once the pipe is broken. Otherwise its event loop
    // went away with it, and with it whatever waits on this pipe's results: a new pipe
    // takes over.
    if (pipe.state_ == kReady) pipe.AbandonLocked();
  }
};

// Runs for as long as the connection: closes a batch, sends it, reads results until nothing
// is outstanding, and waits for the next batch.
asio::awaitable<void> Pipeline::Reader() {
  auto self = shared_from_this();
  using asio::posix::descriptor_base;
  auto ex = co_await asio::this_coro::executor;
  std::optional<ReaderState> rs;
  {
    std::lock_guard lock(mu_);
    if (state_ != kReady) co_return;
    rs.emplace(ex, PQsocket(conn_->pg()));
    reader_ = &*rs;
  }
  ReaderLend lend{*this, rs};

  for (;;) {
    // One turn of the event loop first: statements that are about to be submitted (those of
    // the requests just handed their results, above all) join this batch.
    co_await asio::post(ex, asio::use_awaitable);
    ReaderStep next = kRead;
    {
      std::lock_guard lock(mu_);
      if (state_ != kReady || !CloseBatchLocked()) {
        next = kStop;
      } else if (sent_.empty()) {
        next = kIdle;
        rs->idle = true;
      } else if (const int f = PQflush(conn_->pg()); f < 0) {
        BreakLocked(Error(PgMessage(PQerrorMessage(conn_->pg()))));
        next = kStop;
      } else if (f == 1) {
        next = kWrite;
      }
    }
    if (next == kStop) co_return;
    if (next == kIdle) {
      co_await rs->idle_timer.async_wait(kUseTuple);
      continue;
    }
    auto [ec] = co_await rs->socket.async_wait(
        next == kRead ? descriptor_base::wait_read : descriptor_base::wait_write, kUseTuple);
    std::lock_guard lock(mu_);
    if (state_ != kReady) co_return;
    if (ec == asio::error::operation_aborted) continue;  // woken for nothing
    if (ec) {
      BreakLocked(Error(ec.message()));
      co_return;
    }
    if (next == kRead && PQconsumeInput(conn_->pg()) != 1) {
      BreakLocked(Error(PgMessage(PQerrorMessage(conn_->pg()))));
      co_return;
    }
    DrainLocked();
  }
}

// Hands every complete result to its statement. Each statement's results end with a null
// result; each batch ends with a sync result. A read is handed its result at once; a write
// waits for the sync point: if a statement of its transaction failed, the transaction was
// rolled back and the write goes in the next batch; if the commit failed, so did the write.
void Pipeline::DrainLocked() {
  std::optional<Error> ended;
  std::vector<std::shared_ptr<Pending>> retry;
  bool after_null = false;
  while (!sent_.empty() && !PQisBusy(conn_->pg())) {
    PGresult* r = PQgetResult(conn_->pg());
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
  } else if (PQstatus(conn_->pg()) == CONNECTION_BAD) {
    BreakLocked(Error(PgMessage(PQerrorMessage(conn_->pg()))));
  }
}
}  // namespace tessivo::store
