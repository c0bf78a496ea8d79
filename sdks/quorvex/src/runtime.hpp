// The event loop the library runs its network work on, and the one thread that runs it.
//
// A Client owns one Runtime and shares it with everything made from it (routers, transcription
// sessions, sockets): each holds a shared_ptr, so the loop lives as long as the last of them,
// whichever goes first. A Router or a socket made without a Client gets a Runtime of its own.
// There is no loop or thread of the library beyond these.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "acceleration/http.hpp"
#include "tessivo/error.hpp"
#include "tessivo/fork.hpp"

namespace quorvex::detail {

// Belongs to whoever holds the last shared_ptr to it; that owner's thread tears it down, and it
// must not be the loop thread itself (nothing on the loop holds a Runtime).
//
// The loop thread starts at the first call of Executor or Run. The destructor blocks until the
// loop has run out of work (every socket of the Runtime is closed by then, since each socket holds
// the Runtime), joins the thread, then destroys the loop with the descriptors and the resolver
// thread Asio keeps for it. Loop and Executor may be called from any thread; Run from any thread
// but the loop's, which it would wait for.
//
// A child of fork() inherits the Runtime but not its thread, and shares the loop's descriptors
// (its epoll instance among them) with the parent: there Run fails at once with ErrForked, and
// the destructor neither joins nor touches the loop, which it leaves to the child's exit.
class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop, for making I/O objects; it may not be running yet.
  boost::asio::io_context& Loop() { return *loop_; }

  // Whether this is a child of fork() and the Runtime the parent's. Does not block.
  bool Inherited() const { return tessivo::ForkGeneration() != generation_; }

  // The loop's executor, with the loop thread started.
  boost::asio::any_io_executor Executor();

  // Runs `work` on the loop and blocks the calling thread until it has finished; its result.
  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    if (Inherited()) return tessivo::Fail(acceleration::ErrForked);
    return boost::asio::co_spawn(Executor(), std::move(work), boost::asio::use_future).get();
  }

  // Whether the caller is the loop thread.
  bool OnLoop() const { return std::this_thread::get_id() == loop_thread_; }

 private:
  // Held by pointer so that a child of fork() can leave them undestroyed.
  std::unique_ptr<boost::asio::io_context> loop_ = std::make_unique<boost::asio::io_context>(1);
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  const std::uint64_t generation_ = tessivo::ForkGeneration();
  std::once_flag started_;
  std::jthread thread_;          // set once, under started_
  std::thread::id loop_thread_;  // set once, under started_
};

}  // namespace quorvex::detail
