// A redis-server of the test's own: on loopback, on a free port, in a temporary directory, with
// no configuration file, nothing saved to disk and nothing kept across a restart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/process.hpp"

namespace tessivo::test {

// Belongs to the thread that made it, which makes every call; Start, Stop and Command block (each
// for at most a few seconds). The destructor stops the server and removes its directory.
class RedisServer {
 public:
  RedisServer();  // starts it; throws std::runtime_error when it does not come up
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  unsigned short Port() const { return port_; }
  std::string URL() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Starts it again on the same port, empty (after Stop).
  void Start();
  // Shuts it down (SIGTERM) and waits until it has gone: its clients' connections are closed.
  void Stop();
  // Freezes it (SIGSTOP): connections stay open, nothing is answered; Resume thaws it.
  void Pause();
  void Resume();

  // Runs one command on a connection of its own and returns the answer as text: an integer in
  // decimal, a string as it is, nil as "<nil>", an error as "error: ...", an array as its
  // elements joined by ",". Throws std::runtime_error when it cannot connect.
  std::string Command(const std::vector<std::string>& argv);

 private:
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace tessivo::test
