#include "runtime.hpp"

#include <sched.h>

#include <cstdio>
#include <exception>

namespace quorvex::detail {
namespace {

// The CPUs of the process's affinity mask; at least one.
std::size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::mutex shared_mu;
std::weak_ptr<Runtime> shared_runtime;  // guarded by shared_mu

}  // namespace

Runtime::Runtime(std::size_t loops) : loops_(loops == 0 ? UsableCpus() : loops) {}

Runtime::~Runtime() {
  if (Inherited()) {
    // The threads are the parent's, and so are the loops' descriptors: nothing here to join,
    // and nothing to close or deregister without disturbing the parent.
    for (Loop& loop : loops_) {
      if (loop.thread.joinable()) loop.thread.detach();
      (void)loop.work.release();
      (void)loop.context.release();
    }
    return;
  }
  if (OnLoop()) {
    // A loop cannot join itself, and leaving it running would leave a thread behind.
    std::fputs("quorvex: a runtime was destroyed on its own loop thread\n", stderr);
    std::terminate();
  }
  // Without the guard, run returns once the last operation (a socket's drop, a cancelled timer)
  // has completed.
  for (Loop& loop : loops_) loop.work.reset();
  for (Loop& loop : loops_) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

std::shared_ptr<Runtime> Runtime::Shared() {
  std::lock_guard lock(shared_mu);
  auto runtime = shared_runtime.lock();
  if (!runtime || runtime->Inherited()) {
    runtime = std::make_shared<Runtime>();
    shared_runtime = runtime;
  }
  return runtime;
}

boost::asio::io_context& Runtime::Next() {
  std::call_once(started_, [this] {
    for (Loop& loop : loops_) {
      loop.thread = std::jthread([context = loop.context.get()] { context->run(); });
    }
  });
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].context;
}

bool Runtime::OnLoop() const {
  const auto me = std::this_thread::get_id();
  for (const Loop& loop : loops_) {
    if (loop.thread.get_id() == me) return true;
  }
  return false;
}

}  // namespace quorvex::detail
