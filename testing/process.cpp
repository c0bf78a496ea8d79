/*
 * Starts child processes for tests, captures what they print and reports how they end. A Process
 * forks and execs, then two reader threads split stdout and stderr into lines; mu_ guards both
 * captures, and cv_ tells waiters about new lines or the end of an output. WaitExit stores the
 * exit status, and from then on Signal and the destructor leave the process id alone.
 * StartUpstream builds on this to learn a server's port from a line it prints. RunWithoutTerminal
 * stands apart: it forks without exec to run a function in a new session.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace tessivo::test {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::vector<std::string> BuildEnvironment(const SpawnOptions& options) {
  auto named = [](std::string_view entry, std::string_view name) {
    // The = check makes names match whole: PATH does not match PATHS=x. The size test comes first
    // because it keeps the index in range.
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    for (const auto& name : options.unset_env) drop = drop || named(entry, name);
    // Inherited entries for names in set_env go too, so that the child does not see an old value
    // beside the new one.
    for (const auto& [name, value] : options.set_env) drop = drop || named(entry, name);
    if (!drop) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.set_env) env.push_back(name + "=" + value);
  return env;
}

// The pointers refer into strings, which must outlive them and stay unchanged; execve finds the
// end by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

void PrintTo(const ExitStatus& status, std::ostream* os) {
  if (status.exited) {
    *os << "exit status " << status.code;
  } else if (status.signal != 0) {
    *os << "killed by signal " << status.signal << " (" << strsignal(status.signal) << ")";
  } else {
    *os << "not ended";
  }
}

Process::Process(SpawnOptions options) {
  if (options.argv.empty()) throw std::invalid_argument("Process: empty argv");
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = BuildEnvironment(options);
  // Built before fork, because the child must not allocate memory between fork and execve.
  std::vector<char*> argv_ptrs = Pointers(argv);
  std::vector<char*> env_ptrs = Pointers(env);

  int out[2], err[2], exec_err[2];
  if (pipe2(out, O_CLOEXEC) != 0) ThrowErrno("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    ThrowErrno("pipe");
  }
  // This pipe reports a failed start: a successful execve closes its write end, so the parent
  // reads end of file, while a failure sends the errno through it.
  if (pipe2(exec_err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    ThrowErrno("pipe");
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) ThrowErrno("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to execve.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves nothing running behind
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // shows that case.
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_RDONLY);
    // dup2 leaves close-on-exec off on its target, so descriptors 1 and 2 stay open across execve
    // while the original pipe ends close.
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      int e = errno;
      (void)!write(exec_err[1], &e, sizeof e);
      _exit(127);
    }
    // The signal mask and ignored signals survive execve, so both are reset; otherwise the program
    // might not react to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    int e = errno;
    (void)!write(exec_err[1], &e, sizeof e);
    _exit(127);
  }
  // The parent must drop its write ends: while it held them, the read below and the reader threads
  // would never see end of file.
  close(out[1]);
  close(err[1]);
  close(exec_err[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(exec_err[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(exec_err[0]);
  if (n > 0) {
    // Reaps the child, which exits right after writing its errno.
    waitpid(pid_, nullptr, 0);
    close(out[0]);
    close(err[0]);
    throw std::system_error(child_errno, std::generic_category(), "start " + argv[0]);
  }
  out_.fd = out[0];
  err_.fd = err[0];
  out_.reader = std::thread([this] { Read(out_); });
  err_.reader = std::thread([this] { Read(err_); });
}

Process::~Process() {
  // Without a stored status the child has not been reaped, so the id is still its own and kill
  // cannot hit another process.
  if (!status_) {
    kill(pid_, SIGKILL);
    int ws;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  {
    std::lock_guard lock(mu_);
    stop_reading_ = true;
  }
  for (Capture* c : {&out_, &err_}) {
    if (c->reader.joinable()) c->reader.join();
    close(c->fd);
  }
}

void Process::Read(Capture& capture) {
  char buf[4096];
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_reading_) break;
    }
    pollfd p{capture.fd, POLLIN, 0};
    // The 100 ms limit lets the reader notice stop_reading_ even when some other process keeps the
    // pipe open.
    int ready = poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(capture.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) break;
    capture.partial.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // With ab in partial, reading c, a newline and de yields the line abc and leaves de for the
    // next read.
    for (size_t nl; (nl = capture.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      capture.lines.push_back(capture.partial.substr(start, nl - start));
    }
    capture.partial.erase(0, start);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Text after the last newline counts as a line. It is added under the same lock that sets ended,
  // so a waiter cannot see the end without it.
  if (!capture.partial.empty()) capture.lines.push_back(std::move(capture.partial));
  capture.partial.clear();
  capture.ended = true;
  cv_.notify_all();
}

// Starts with the lines captured so far, so a line printed before the call counts. pred runs with
// mu_ held and must not call Lines or WaitForLine.
std::optional<std::string> Process::WaitForLine(Stream stream, const LinePredicate& pred,
                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const Capture& c = Of(stream);
  std::unique_lock lock(mu_);
  size_t seen = 0;
  for (;;) {
    for (; seen < c.lines.size(); ++seen) {
      if (pred(c.lines[seen])) return c.lines[seen];
    }
    if (c.ended) return std::nullopt;
    // Lines that arrived just as time ran out are still looked at: the wait gives up only when
    // every captured line has been seen.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == c.lines.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> Process::Lines(Stream stream) const {
  std::lock_guard lock(mu_);
  return Of(stream).lines;
}

bool Process::Signal(int sig) {
  if (status_) return false;
  return kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::WaitExit(std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int ws = 0;
    const pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(ws)) {
        s.exited = true;
        s.code = WEXITSTATUS(ws);
      } else if (WIFSIGNALED(ws)) {
        s.signal = WTERMSIG(ws);
      }
      status_ = s;
      break;
    }
    if (r < 0 && errno != EINTR) ThrowErrno("waitpid");
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // The outputs end with the process (unless it handed them on); give the readers a moment.
  std::unique_lock lock(mu_);
  // This wait comes on top of timeout. Once both outputs have ended, Lines returns everything the
  // process wrote.
  cv_.wait_for(lock, 5s, [&] { return out_.ended && err_.ended; });
  return status_;
}

std::string Upstream::URL(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path_and_query);
}

Upstream StartUpstream(std::vector<std::string> extra_args) {
  SpawnOptions options;
  options.argv = {TESSIVO_STANDIN_UPSTREAM, "--addr", "127.0.0.1:0"};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  Upstream up;
  up.process = std::make_unique<Process>(std::move(options));
  constexpr std::string_view prefix = "listening 127.0.0.1:";
  auto line = up.process->WaitForLine(
      Stream::Stdout, [&](std::string_view l) { return l.starts_with(prefix); },
      std::chrono::seconds(10));
  if (!line) throw std::runtime_error("standin_upstream did not report that it listens");
  const std::string_view digits = std::string_view(*line).substr(prefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), up.port);
  if (ec != std::errc{} || up.port == 0) {
    throw std::runtime_error("standin_upstream: unexpected line " + *line);
  }
  return up;
}

std::optional<std::string> RunWithoutTerminal(const std::function<std::string()>& work,
                                              std::string_view input,
                                              std::chrono::milliseconds timeout) {
  // The input goes into a pipe before the child starts; it must fit the pipe's buffer.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const bool written = input.size() < 4096 && ::write(in[1], input.data(), input.size()) ==
                                                  static_cast<ssize_t>(input.size());
  ::close(in[1]);
  if (!written) {
    ::close(in[0]);
    throw std::runtime_error("cannot give the child its input");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(err, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // A new session has no controlling terminal: /dev/tty cannot be opened.
    ::setsid();
    ::dup2(in[0], STDIN_FILENO);
    const std::string answer = work();
    for (std::size_t done = 0; done < answer.size();) {
      const ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(fds[1]);
  std::string answer;
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up, so that half a millisecond left still waits 1 ms and does not end the loop
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file counts as finished. A read error or a timeout leaves it false; the child
      // is then killed, and the partial answer is dropped.
      finished = n == 0;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace tessivo::test
