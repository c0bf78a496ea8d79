// The store's pipelined connections: a fixed number of slots, each holding a Pipeline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pipeline.hpp"

namespace tessivo::store {

// Which loop uses which pipe is said once per loop, by whoever owns the loops (Bind), before any
// statement runs: the gateway's server hands each of its event loops its own pipe, so that a
// pipe's connection, its reader and the statements waiting on it all belong to one loop. A loop
// that was never bound uses the first pipe. A broken pipeline is replaced with a new one on the
// next statement of its slot.
//
// Belongs to no event loop. Each slot has a lock of its own, which only the loops that share the
// slot take (one loop, when there are as many pipes as loops); the table of bound loops is fixed
// once statements run and read without a lock. Nothing here waits or blocks.
class Pipes {
 public:
  Pipes(Connector connect, size_t n);

  // Statements from `loop` go on pipe `index` (modulo the number of pipes) from now on. The loop
  // is only told apart by its address, never used. Before any statement runs (Pick).
  void Bind(const boost::asio::execution_context& loop, size_t index);

  // The pipe of the loop that runs `ex`, and whether it had served before (null once closed).
  std::pair<std::shared_ptr<Pipeline>, bool> Pick(const boost::asio::any_io_executor& ex);

  // Breaks every pipeline: what waits on them fails with "store: closed".
  void Close();

  // Pipelines connecting or connected.
  size_t Open() const;

 private:
  struct alignas(64) Slot {
    mutable std::mutex mu;
    std::shared_ptr<Pipeline> pipe;  // null before its first statement, and once closed
    bool closed = false;
  };

  const Connector connect_;
  std::vector<std::unique_ptr<Slot>> slots_;                                     // a fixed number
  std::vector<std::pair<const boost::asio::execution_context*, size_t>> bound_;  // loop, slot
};

}  // namespace tessivo::store
