#include "runtime.hpp"

#include <cstdio>
#include <exception>

namespace quorvex::detail {

Runtime::Runtime()
    : work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          loop_->get_executor())) {}

Runtime::~Runtime() {
  if (Inherited()) {
    // The thread is the parent's, and so are the loop's descriptors: nothing here to join,
    // and nothing to close or deregister without disturbing the parent.
    if (thread_.joinable()) thread_.detach();
    (void)work_.release();
    (void)loop_.release();
    return;
  }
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
    thread_ = std::jthread([this] { loop_->run(); });
    loop_thread_ = thread_.get_id();
  });
  return loop_->get_executor();
}

}  // namespace quorvex::detail
