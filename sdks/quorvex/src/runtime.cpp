#include "runtime.hpp"

#include <cstdio>
#include <exception>

namespace quorvex::detail {

Runtime::Runtime() : work_(boost::asio::make_work_guard(loop_)) {}

Runtime::~Runtime() {
  if (thread_.joinable() && OnLoop()) {
    // The loop cannot join itself, and leaving it running would leave a thread behind.
    std::fputs("quorvex: a runtime was destroyed on its own loop thread\n", stderr);
    std::terminate();
  }
  // Without the guard, run returns once the last operation (a socket's drop, a cancelled timer)
  // has completed.
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

boost::asio::any_io_executor Runtime::Executor() {
  std::call_once(started_, [this] {
    thread_ = std::jthread([this] { loop_.run(); });
    loop_thread_ = thread_.get_id();
  });
  return loop_.get_executor();
}

}  // namespace quorvex::detail
