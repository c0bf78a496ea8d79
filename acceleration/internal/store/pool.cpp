/*
 * Lends connections to coroutines and keeps the count of open ones within the bound. Acquire takes
 * an idle connection, claims a free slot or queues a waiter; Release and a failed connect pass
 * what they free to the front of that queue. One mutex guards the counts, the idle list and the
 * waiters' flags, and it is let go before a co_await on a timer or a connect.
 */
#include "pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "tessivo/awaitable.hpp"

namespace tessivo::store {

namespace asio = boost::asio;

namespace {
using tessivo::kUseTuple;
}  // namespace

asio::awaitable<Result<Pool::Lease>> Pool::Acquire(const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::unique_lock lock(mu_);
    if (closed_) co_return Fail("store: closed");
    while (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      // PQstatus reads libpq's own state and asks the server nothing, so a connection the server
      // closed can still pass; the true in the lease marks it as reused, for the retry policy.
      if (PQstatus(c->pg()) == CONNECTION_BAD) {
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
      waits_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (waiter) {
    waiter->timer.expires_at(ctx.deadline.value_or(asio::steady_timer::time_point::max()));
    co_await waiter->timer.async_wait(kUseTuple);
    std::unique_lock lock(mu_);
    // The flag decides, not the timer's result: a waiter woken just as its deadline passed still
    // takes what it was handed, and one not woken is still in the list and must leave it.
    if (!waiter->woken) {
      waiters_.remove(waiter);
      co_return Fail("no free connection before the deadline");
    }
    if (waiter->conn) co_return Lease(this, std::move(waiter->conn), true);
    if (!waiter->may_open) co_return Fail("store: closed");
  }
  // This request holds a slot: open a connection for it.
  auto c = co_await Connection::Open(dsn_, ctx);
  if (!c) {
    std::lock_guard lock(mu_);
    --open_;
    HandOverSlot();
    co_return Fail(c.error());
  }
  co_return Lease(this, std::move(*c), false);
}

void Pool::Release(std::unique_ptr<Connection> c) {
  const bool bad = !c->Reusable();
  std::unique_ptr<Connection> drop;  // closed once the lock is let go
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

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;  // closed once the lock is let go
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    while (auto w = PopWaiter()) Wake(w);
  }
}

size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::Lent() const {
  std::lock_guard lock(mu_);
  return open_ - idle_.size();
}

std::shared_ptr<Pool::Waiter> Pool::PopWaiter() {
  if (waiters_.empty()) return nullptr;
  auto w = waiters_.front();
  waiters_.pop_front();
  return w;
}

// The waiter's timer belongs to its own event loop: cancel it there.
void Pool::Wake(const std::shared_ptr<Waiter>& w) {
  w->woken = true;
  asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

// A connection went away: the first waiter may open a new one in its place.
void Pool::HandOverSlot() {
  if (closed_) return;
  if (auto w = PopWaiter()) {
    // Callers have just lowered open_ under the same lock, so with a bound of 1 it goes 1, 0, 1
    // and no newcomer can take the slot in between.
    ++open_;
    w->may_open = true;
    Wake(w);
  }
}

}  // namespace tessivo::store
