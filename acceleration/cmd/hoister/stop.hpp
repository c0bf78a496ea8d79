// SIGINT and SIGTERM as a stop request, so that a run that is told to stop winds down (its
// temporary file removed, its terminal line cleared) before the process ends by that signal.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace hoister {

// Turns the first SIGINT or SIGTERM into a stop request on Token(); a second one ends the
// process at once, by that signal's default action.
//
// Owns the thread that waits for the signals and the two descriptors it waits on (a signalfd and
// an eventfd that wakes it to leave); the destructor wakes, joins and closes them, once. The
// signals are blocked in the constructing thread, and every thread started after it inherits
// that: build it in main before anything else starts a thread, and keep it until the run is over.
class SignalStop {
 public:
  SignalStop();
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

  // The signal that asked for the stop; 0 while none has.
  int Received() const { return received_.load(); }

  // Ends the process by `sig` as if it had not been caught: its default action, so that whoever
  // waits for the process sees it killed by that signal, as a shell shows with 128 + `sig`.
  [[noreturn]] static void EndBy(int sig);

 private:
  void Wait();

  std::stop_source source_;
  std::atomic<int> received_{0};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread waiter_;
};

}  // namespace hoister
