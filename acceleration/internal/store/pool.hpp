// The bounded pool of connections for the statements that run one at a time on a connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace tessivo::store {

// At most `max` connections open at once, idle or lent. A caller takes one (a Lease) for one
// statement and gives it back when the lease ends; when all are out it waits, under its
// context's deadline, for one to come back or for a slot to come free. A connection that comes
// back unfit (broken, closed by the server, inside a transaction) is closed and its slot goes to
// the first waiter, which opens a new connection.
//
// Belongs to no event loop: any loop's coroutines may take and give back connections, and the
// state is under one mutex. A waiter is woken on its own loop. Acquire waits (on the caller's
// loop) but never blocks a thread; Release, Close and Open do not wait.
class Pool {
 public:
  Pool(std::string dsn, size_t max) : dsn_(std::move(dsn)), max_(max ? max : 1) {}

  // One connection, lent to one caller until the lease ends.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c, bool reused)
        : pool_(pool), c_(std::move(c)), reused_(reused) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease() {
      if (c_) pool_->Release(std::move(c_));
    }
    Connection& operator*() { return *c_; }
    Connection* operator->() { return c_.get(); }
    // The connection had served before: it may have gone stale while idle.
    bool Reused() const { return reused_; }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> c_;
    bool reused_;
  };

  size_t Max() const { return max_; }

  // An idle connection, a new one, or (all being out) the first to come back, before the
  // context's deadline.
  boost::asio::awaitable<Result<Lease>> Acquire(const Context& ctx);

  // Stops lending: the idle connections close now, those lent close when they come back, and
  // the waiters fail.
  void Close();

  // Connections open now, idle and lent.
  size_t Open() const;
  // Connections lent now.
  size_t Lent() const;
  // Acquires that had to wait for a connection, since the pool was made.
  uint64_t Waits() const { return waits_.load(std::memory_order_relaxed); }
  // Statements that failed, as counted by CountFailure.
  uint64_t Failures() const { return failures_.load(std::memory_order_relaxed); }
  // Counts a statement that failed on the store's connections (this pool's or pipelined).
  void CountFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;   // on the waiter's loop; cancelled to wake it
    std::unique_ptr<Connection> conn;  // handed over by Release
    bool may_open = false;             // handed a slot instead
    bool woken = false;
  };

  void Release(std::unique_ptr<Connection> c);
  std::shared_ptr<Waiter> PopWaiter();
  static void Wake(const std::shared_ptr<Waiter>& w);
  void HandOverSlot();

  const std::string dsn_;
  const size_t max_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  size_t open_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> waits_{0};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace tessivo::store
