#include "tessivo/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace tessivo {
namespace {

std::atomic<std::uint64_t> generation{0};

void OnChild() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any object can note a generation.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &OnChild);

}  // namespace

std::uint64_t ForkGeneration() { return generation.load(std::memory_order_relaxed); }

}  // namespace tessivo
