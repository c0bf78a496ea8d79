#include "pipes.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tessivo::store {

void Pipes::Bind(const boost::asio::execution_context& loop, size_t index) {
  std::lock_guard lock(mu_);
  for (auto& [bound, slot] : bound_) {
    if (bound == &loop) {
      slot = index;
      return;
    }
  }
  bound_.emplace_back(&loop, index);
}

std::pair<std::shared_ptr<Pipeline>, bool> Pipes::Pick(const boost::asio::any_io_executor& ex) {
  const boost::asio::execution_context* loop =
      &boost::asio::query(ex, boost::asio::execution::context);
  std::lock_guard lock(mu_);
  if (closed_ || pipes_.empty()) return {nullptr, false};
  size_t slot = 0;
  for (const auto& [bound, index] : bound_) {
    if (bound == loop) slot = index;
  }
  auto& p = pipes_[slot % pipes_.size()];
  if (!p || p->Broken()) {
    p = std::make_shared<Pipeline>(connect_);
    return {p, false};
  }
  return {p, true};
}

void Pipes::Close() {
  std::vector<std::shared_ptr<Pipeline>> pipes;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pipes.swap(pipes_);
  }
  for (auto& p : pipes) {
    if (p) p->Close(Error("store: closed"));
  }
}

size_t Pipes::Open() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& p : pipes_) n += p && p->Open() ? 1 : 0;
  return n;
}

}  // namespace tessivo::store
