// The store's pipelined connections: a fixed number of slots, each holding a Pipeline.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pipeline.hpp"

namespace tessivo::store {

// A broken pipeline is replaced with a new one on the next statement of its slot. Belongs to no
// event loop (the state is under one mutex); nothing here waits or blocks.
class Pipes {
 public:
  Pipes(Connector connect, size_t n) : connect_(std::move(connect)), pipes_(n ? n : 1) {}

  // This thread's pipe, and whether it had served before (null once closed). Each event loop
  // thread keeps to one pipe, so that a statement's result is handed over on the thread that
  // waits for it.
  std::pair<std::shared_ptr<Pipeline>, bool> Pick();

  // Breaks every pipeline: what waits on them fails with "store: closed".
  void Close();

  // Pipelines connecting or connected.
  size_t Open() const;

 private:
  const Connector connect_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Pipeline>> pipes_;
  bool closed_ = false;
};

}  // namespace tessivo::store
