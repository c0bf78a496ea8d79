// A connection in pipeline mode, shared by concurrent statements.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace tessivo::store {

// Opens the pipeline's connection, with its statements prepared, under the deadline of the
// statement that asked for it.
using Connector =
    std::function<boost::asio::awaitable<Result<std::unique_ptr<Connection>>>(Context)>;

// Statements submitted while a batch is out go together in the next one, and the results come
// back in the same order. Under load one round trip to the server carries the statements of many
// requests, so the server and we wake up, send and receive once for several of them.
//
// Invariants:
// - A statement is in exactly one place until it completes: `queued_` (no connection yet),
//   `unsent_` (for the next batch), `sent_` (handed to libpq, results not all read) or `held_`
//   (a write that ran, waiting for its batch to commit). It completes once, with a result or an
//   error, unless its caller gave up on it (then its result is dropped when it comes).
// - Statements go to libpq only when a batch is closed (never while one is being read): a
//   batch is one transaction ended by one sync point. Several batches may be out; `sent_` holds
//   them in the order sent, a null entry for each sync point, and results come in that order.
// - In a batch the reads go first, then the writes in the order of the rows they lock, so that
//   batches on two connections take their rows in one order and never wait on each other.
// - A read completes as soon as its result is in. A write completes at its batch's sync point:
//   if a statement of the batch failed, the transaction was rolled back and the write (like any
//   statement the failure skipped) goes in the next batch; if the commit failed, so does it.
// - When the connection breaks (it closes, a send or read fails, the server ends the session, a
//   caller's deadline passes with its statement out), every statement not yet completed fails
//   with the same error: those sent, those waiting for the connection or the next batch, and the
//   writes waiting for a commit. The pipeline stays broken: a later statement fails at once, and
//   whoever holds the pipeline replaces it with a new one. It never reconnects by itself.
//
// Threads: the connection and its reader belong to the event loop of the statement that first
// asked for the connection; the reader runs there until the pipeline breaks or that loop stops
// (then the pipeline counts as broken and drops its callers without waking them: they went away
// with the loop). Statements may come from any loop; the state is under one mutex, and each
// statement is completed on its own loop. Exec waits on the caller's loop; nothing blocks a
// thread.
class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  explicit Pipeline(Connector connect) : connect_(std::move(connect)) {}

  // Runs one statement and waits for its result under the context. A statement that writes
  // names the row it locks, `row`: a batch's writes take their rows in that order. The first
  // statement starts the connection.
  boost::asio::awaitable<Result<ResultPtr>> Exec(const Context& ctx, Send send, bool read_only,
                                                 std::string row = {});

  bool Broken() const;
  // Connecting or connected.
  bool Open() const;
  // Breaks the pipeline: every statement not yet completed fails with `why`.
  void Close(const Error& why);

 private:
  struct Pending;
  struct ReaderState;
  struct ReaderLend;

  static void Complete(const std::shared_ptr<Pending>& p);
  bool CloseBatchLocked();
  void BreakLocked(const Error& why);
  void AbandonLocked();
  void WakeReaderLocked();
  boost::asio::awaitable<void> Connect(Context ctx);
  boost::asio::awaitable<void> Reader();
  void DrainLocked();

  const Connector connect_;
  mutable std::mutex mu_;
  std::unique_ptr<Connection> conn_;  // once connected
  enum { kNew, kConnecting, kReady, kBroken } state_ = kNew;
  std::optional<Error> broken_;
  std::deque<std::shared_ptr<Pending>> queued_;  // waiting for the connection
  std::deque<std::shared_ptr<Pending>> unsent_;  // for the next batch
  std::deque<std::shared_ptr<Pending>> sent_;    // sent, results not all in; null: a sync point
  std::deque<std::shared_ptr<Pending>> held_;    // writes of the batch out, until it commits
  bool batch_failed_ = false;                    // a statement of the batch out failed
  std::optional<Error> commit_error_;            // the batch out failed at its sync point
  ReaderState* reader_ = nullptr;                // while the reader runs
};

}  // namespace tessivo::store
