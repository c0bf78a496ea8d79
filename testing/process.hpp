// Child processes for tests: start a program with a chosen environment, watch what it writes,
// signal it, and wait for it to end. A process still running when its owner goes away is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessivo::test {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;  // removed from the inherited environment first
};

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = -1;
  int signal = 0;  // killed by this signal

  static ExitStatus Code(int code) { return {true, code, 0}; }
  bool operator==(const ExitStatus&) const = default;
};
void PrintTo(const ExitStatus& status, std::ostream* os);

enum class Stream { Stdout, Stderr };

class Process {
 public:
  using LinePredicate = std::function<bool(std::string_view line)>;

  // Starts the program; throws std::system_error when it cannot be started. Its standard input
  // reads /dev/null; both outputs are captured line by line.
  explicit Process(SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // The first line (without its newline) that satisfies `pred`, waiting for one up to `timeout`;
  // nullopt when none came in time or the stream ended without one.
  std::optional<std::string> WaitForLine(Stream stream, const LinePredicate& pred,
                                         std::chrono::milliseconds timeout);

  // The lines written so far, plus an unterminated last line once the stream has ended.
  std::vector<std::string> Lines(Stream stream) const;

  // Sends `sig`; false when the process is already gone.
  bool Signal(int sig);

  // Waits up to `timeout` for the process to end; once it has, also waits (briefly) until both
  // outputs are read to their end, so that Lines is complete.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds timeout);

 private:
  struct Capture {
    int fd = -1;
    std::string partial;
    std::vector<std::string> lines;
    bool ended = false;
    std::thread reader;
  };
  void Read(Capture& capture);
  Capture& Of(Stream stream) { return stream == Stream::Stdout ? out_ : err_; }
  const Capture& Of(Stream stream) const { return stream == Stream::Stdout ? out_ : err_; }

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_reading_ = false;
  Capture out_, err_;
};

// Runs `work` in a forked child with no controlling terminal, its standard input reading `input`
// and then its end, and returns the text `work` returned: whatever would ask the person at the
// terminal asks that input instead, and cannot wait for an answer. Blocks up to `timeout`;
// nullopt when the child did not finish in time (it is then killed) or ended without an answer.
// The child has only the forking thread: `work` must not need what the test's other threads hold.
std::optional<std::string> RunWithoutTerminal(const std::function<std::string()>& work,
                                              std::string_view input,
                                              std::chrono::milliseconds timeout);

// A running standin_upstream and the loopback port it listens on.
struct Upstream {
  std::unique_ptr<Process> process;
  unsigned short port = 0;

  std::string URL(std::string_view path_and_query = "") const;
};

// Starts standin_upstream on 127.0.0.1 and an ephemeral port; throws std::runtime_error when
// it does not report that it listens.
Upstream StartUpstream(std::vector<std::string> extra_args = {});

}  // namespace tessivo::test
