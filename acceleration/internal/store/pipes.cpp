#include "pipes.hpp"

#include <atomic>

namespace tessivo::store {

std::pair<std::shared_ptr<Pipeline>, bool> Pipes::Pick() {
  static std::atomic<size_t> next_slot{0};
  thread_local const size_t slot = next_slot++;
  std::lock_guard lock(mu_);
  if (closed_ || pipes_.empty()) return {nullptr, false};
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
