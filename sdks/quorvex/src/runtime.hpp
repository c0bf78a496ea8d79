// The event loops the library runs its network work on, one thread each.
//
// One Runtime serves the whole process: every Client, every Router built by hand and every
// socket made by NewSocket holds a shared_ptr to the same one (Shared), so the loops live as long
// as the last of them, whichever goes first, and the number of the library's threads does not
// grow with the sessions. There are as many loops as CPUs the process may use; each new
// connection is given the next loop in turn and stays on it for its life. There is no loop or
// thread of the library beyond these (a name lookup runs on a short-lived thread of its own).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acceleration/http.hpp"
#include "tessivo/error.hpp"
#include "tessivo/fork.hpp"

namespace quorvex::detail {

// Belongs to whoever holds the last shared_ptr to it; that owner's thread tears it down, and it
// must not be a loop thread (nothing on a loop holds a Runtime).
//
// The loop threads start at the first call of Next. The destructor blocks until every loop has
// run out of work (every socket of the Runtime is closed by then, since each socket holds the
// Runtime), joins the threads, then destroys the loops with their descriptors. Next may be called
// from any thread; Run from any thread but a loop's, which it might wait for.
//
// A child of fork() inherits the Runtime but not its threads, and shares the loops' descriptors
// (their epoll instances among them) with the parent: there Run fails at once with ErrForked, and
// the destructor neither joins nor touches the loops, which it leaves to the child's exit. Shared
// in the child makes a Runtime of the child's own.
class Runtime {
 public:
  // `loops` event loops; 0 for one per CPU the process may use.
  explicit Runtime(std::size_t loops = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's Runtime: the one that is alive, or a new one. Any thread; does not block but
  // for a moment under a lock.
  static std::shared_ptr<Runtime> Shared();

  // A loop for a new connection, the next in turn, with the loop threads started.
  boost::asio::io_context& Next();

  // How many loops (and threads) this Runtime runs.
  std::size_t Loops() const { return loops_.size(); }

  // Whether this is a child of fork() and the Runtime the parent's. Does not block.
  bool Inherited() const { return tessivo::ForkGeneration() != generation_; }

  // Runs `work` on `loop` and blocks the calling thread until it has finished; its result.
  template <class T>
  T Run(boost::asio::io_context& loop, boost::asio::awaitable<T> work) {
    if (Inherited()) return tessivo::Fail(acceleration::ErrForked);
    return boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future).get();
  }

  // Whether the caller is one of the loop threads.
  bool OnLoop() const;

 private:
  struct Loop {
    // Held by pointer so that a child of fork() can leave them undestroyed.
    std::unique_ptr<boost::asio::io_context> context = std::make_unique<boost::asio::io_context>(1);
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            context->get_executor());
    std::jthread thread;  // set once, under started_
  };

  std::vector<Loop> loops_;
  std::atomic<std::size_t> next_{0};
  const std::uint64_t generation_ = tessivo::ForkGeneration();
  std::once_flag started_;
};

}  // namespace quorvex::detail
