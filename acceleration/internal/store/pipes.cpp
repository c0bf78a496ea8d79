/*
 * Gives each event loop a slot whose pipeline is created on first use and replaced once broken.
 * Each slot's mutex guards its pipe and closed flag. The bindings have no lock, so Bind must not
 * overlap Pick.
 */
#include "pipes.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tessivo::store {

Pipes::Pipes(Connector connect, size_t n) : connect_(std::move(connect)) {
  // At least one slot, so the modulo in Bind never divides by zero.
  for (size_t i = 0; i < (n ? n : 1); ++i) slots_.push_back(std::make_unique<Slot>());
}

void Pipes::Bind(const boost::asio::execution_context& loop, size_t index) {
  for (auto& [bound, slot] : bound_) {
    if (bound == &loop) {
      slot = index % slots_.size();
      return;
    }
  }
  // With 4 slots, index 5 lands on slot 1.
  bound_.emplace_back(&loop, index % slots_.size());
}

std::pair<std::shared_ptr<Pipeline>, bool> Pipes::Pick(const boost::asio::any_io_executor& ex) {
  const boost::asio::execution_context* loop =
      &boost::asio::query(ex, boost::asio::execution::context);
  // A loop never bound uses slot 0.
  size_t index = 0;
  for (const auto& [bound, i] : bound_) {
    if (bound == loop) index = i;
  }
  Slot& slot = *slots_[index];
  std::lock_guard lock(slot.mu);
  if (slot.closed) return {nullptr, false};
  if (!slot.pipe || slot.pipe->Broken()) {
    slot.pipe = std::make_shared<Pipeline>(connect_);
    return {slot.pipe, false};
  }
  // True means the pipe already existed, false that it is new or, when null, closed.
  return {slot.pipe, true};
}

void Pipes::Close() {
  for (auto& slot : slots_) {
    std::shared_ptr<Pipeline> pipe;
    {
      std::lock_guard lock(slot->mu);
      // Set under the lock, so no later Pick can start another pipe here.
      slot->closed = true;
      pipe.swap(slot->pipe);
    }
    if (pipe) pipe->Close(Error("store: closed"));
  }
}

size_t Pipes::Open() const {
  size_t n = 0;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mu);
    n += slot->pipe && slot->pipe->Open() ? 1 : 0;
  }
  return n;
}

}  // namespace tessivo::store
