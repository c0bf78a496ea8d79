/*
 * Launches the router executable as a child process, waits up to ten seconds for the stdout line
 * that carries its port, and returns both in one struct, from which callers build loopback URLs.
 */
#include "testing/router/standin_router.hpp"

#include <charconv>
#include <chrono>
#include <stdexcept>

namespace tessivo::test {

std::string StandinRouter::URL(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

StandinRouter StartStandinRouter(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = {TESSIVO_STANDIN_ROUTER};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  StandinRouter router;
  router.process = std::make_unique<Process>(std::move(options));
  constexpr std::string_view prefix = "listening 127.0.0.1:";
  auto line = router.process->WaitForLine(
      Stream::Stdout, [&](std::string_view l) { return l.starts_with(prefix); },
      std::chrono::seconds(10));
  if (!line) throw std::runtime_error("standin_router did not report that it listens");
  const std::string_view digits = std::string_view(*line).substr(prefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), router.port);
  // The digits must fill the rest of the line: "8080x" stops early and "70000" overflows the
  // unsigned short, so both throw rather than leave a wrong port.
  if (ec != std::errc{} || end != digits.data() + digits.size() || router.port == 0) {
    throw std::runtime_error("standin_router: unexpected line " + *line);
  }
  return router;
}

}  // namespace tessivo::test
