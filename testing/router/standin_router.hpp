// Starting the stand-in router from a test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"

namespace tessivo::test {

// A running standin_router and the loopback port it listens on.
struct StandinRouter {
  std::unique_ptr<Process> process;
  unsigned short port = 0;

  // "http://127.0.0.1:PORT" followed by `path`.
  std::string URL(std::string_view path = "") const;
};

// Starts standin_router on an ephemeral port with `args` (such as "--key", k, "--secret", s);
// throws std::runtime_error when it does not report that it listens.
StandinRouter StartStandinRouter(std::vector<std::string> args = {});

}  // namespace tessivo::test
