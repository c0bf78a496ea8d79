// Runs one coroutine to completion on a private event loop and returns its result: for tools
// and tests that call the asynchronous API from plain code.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

namespace tessivo {

template <class T>
T RunSync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // Runs until the task is done, not until the loop runs dry: what the task started and left
  // running (a connection's reader, say) ends with the loop.
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) break;
  }
  return result.get();
}

}  // namespace tessivo
