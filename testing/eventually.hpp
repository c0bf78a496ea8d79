// Waiting in tests for something another process or thread does a moment later: polls `done`
// until it holds or `timeout` has passed, and says whether it held. Blocks the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace tessivo::test {

template <class Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tessivo::test
