// bench_sessions: many realtime transcription sessions in one process against a stand-in router,
// each streamed at real-time pace, to show what a session costs the client (CPU, memory,
// threads) and how soon the final transcript of an utterance comes back once its speech ends.
//
//   bench_sessions -url http://127.0.0.1:PORT [-sessions 200] [-duration 30s] [-senders 1]
//                  [-router-pid PID] [-poll 1ms]
//
// Every session streams the same audio, 1.2 s of tone and 1 s of silence over and over, in
// 100 ms binary frames, one every 100 ms, the sessions staggered evenly across the 100 ms. One
// sender thread (or -senders of them) paces all sessions and writes each frame itself; the
// library reads every session on its event loops (one thread per CPU). One collector thread takes
// the transcripts of every session, looking each -poll. Prints a table; exits 1 when a session
// failed to open, ended early or missed a final transcript. See bench/README.md.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/router.hpp"
#include "tessivo/flags.hpp"
#include "testing/router/tones.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The audio of every session: this cycle over and over, sent in chunks of kChunk.
constexpr auto kTone = 1200ms;
constexpr auto kSilence = 1000ms;
constexpr int kAmplitude = 8000;
constexpr auto kChunk = 100ms;
constexpr std::size_t kChunkBytes = 3200;  // 100 ms of 16 kHz mono PCM16
constexpr int kChunksPerCycle = (kTone + kSilence) / kChunk;
// The chunk of a cycle that holds the last voiced sample.
constexpr int kLastVoicedChunk = kTone / kChunk - 1;
// The stand-in router's silence that ends an utterance; every latency includes it.
constexpr auto kEndOfSpeech = 600ms;
// How long after the last chunk the finals still outstanding may take.
constexpr auto kGrace = 5s;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- What the process and the router cost ----

// A "Key:   123 kB" line of /proc/PID/status, in KiB; 0 when absent.
long StatusKiB(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

struct Cpu {
  double user = 0;
  double sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};

Cpu ProcessCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// User and system CPU of another process so far, from /proc/PID/stat; -1 when unreadable.
double ProcessCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name may hold spaces; the fields after it start with the state (field 3).
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  if (!fields) return -1;
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU the calling thread has used so far.
double ThisThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The CPU each thread of this process has used so far, by thread id (from its schedstat, in ns).
std::map<long, double> ThreadsCpuSeconds() {
  std::map<long, double> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) threads.emplace(std::stol(task.path().filename()), ns / 1e9);
  }
  return threads;
}

// What the process and the router have used up to one instant.
struct Snapshot {
  Cpu cpu;
  std::map<long, double> threads;
  long rss_kib = 0;
  long hwm_kib = 0;
  double router_cpu = -1;
  long router_hwm_kib = 0;

  static Snapshot Take(long router_pid) {
    Snapshot s{ProcessCpu(), ThreadsCpuSeconds(), StatusKiB("/proc/self/status", "VmRSS"),
               StatusKiB("/proc/self/status", "VmHWM")};
    if (router_pid > 0) {
      s.router_cpu = ProcessCpuSeconds(router_pid);
      s.router_hwm_kib = StatusKiB("/proc/" + std::to_string(router_pid) + "/status", "VmHWM");
    }
    return s;
  }
};

// ---- Sessions ----

struct Session {
  std::unique_ptr<quorvex::Transcriber> transcriber;
  std::optional<quorvex::Receiver<quorvex::Transcript>> transcripts;
  // When the send of each utterance's last voiced chunk returned, in ns since the start of the
  // stream; 0 until then. Written by its sender, read by the collector.
  std::vector<std::atomic<std::int64_t>> voiced_end;
  std::atomic<bool> send_failed = false;

  // The collector's own.
  std::vector<bool> final_seen;
  bool ended = false;
};

// What the collector found.
struct Received {
  std::vector<double> latency_ms;  // end of speech to final, one per final
  long finals = 0;
  long interims = 0;
  long wrong = 0;    // a final for no utterance we sent, twice for one, or with the wrong text
  long errors = 0;   // frames carrying an error
  long dropped = 0;  // sessions whose transcripts ended before we closed them
  std::string first_problem;
};

// Takes the transcripts of every session until stopped.
class Collector {
 public:
  Collector(std::vector<Session>& sessions, Clock::time_point start, Clock::duration poll)
      : sessions_(sessions), start_(start), poll_(poll) {}

  void Run(std::stop_token stop) {
    tid_ = gettid();
    while (!stop.stop_requested()) {
      for (auto& session : sessions_) {
        if (session.transcripts && !session.ended) Drain(session);
      }
      std::this_thread::sleep_for(poll_);
    }
  }

  long Finals() const { return finals_.load(); }
  long Tid() const { return tid_.load(); }
  // From now on a session that ends was ended by us.
  void Closing() { closing_ = true; }
  Received Found() { return std::move(got_); }

 private:
  void Drain(Session& session) {
    while (auto t = session.transcripts->TryReceive()) Take(session, *t, Clock::now());
    if (!session.transcripts->Ended()) return;
    session.ended = true;
    if (!closing_) Problem(got_.dropped, "a session ended before it was closed");
  }

  void Take(Session& session, const quorvex::Transcript& t, Clock::time_point at) {
    if (!t.Error.empty()) return Problem(got_.errors, "the router reported: " + t.Error);
    if (!t.Final) {
      ++got_.interims;
      return;
    }
    const int n = Utterance(t.Frame);
    if (n < 1 || n > static_cast<int>(session.voiced_end.size()) || session.final_seen[n - 1]) {
      return Problem(got_.wrong, "an unexpected final: " + t.Text);
    }
    const std::int64_t sent = session.voiced_end[n - 1].load(std::memory_order_acquire);
    char want[64];  // what the router says of a whole tone
    std::snprintf(want, sizeof want, "utterance %d (%.1f s)", n,
                  std::chrono::duration<double>(kTone).count());
    if (sent == 0 || t.Text != want) {
      return Problem(got_.wrong, "final \"" + t.Text + "\", expected \"" + want + "\"");
    }
    session.final_seen[n - 1] = true;
    ++got_.finals;
    ++finals_;
    got_.latency_ms.push_back(Ms(at - start_ - std::chrono::nanoseconds(sent)));
  }

  // The "utterance" entry of the frame, or 0.
  static int Utterance(const quorvex::Frame& frame) {
    const auto raw = frame.Raw("utterance");
    if (!raw) return 0;
    const std::string& text = raw->Text();
    int n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    return ec == std::errc{} && end == text.data() + text.size() ? n : 0;
  }

  void Problem(long& counter, std::string what) {
    ++counter;
    if (got_.first_problem.empty()) got_.first_problem = std::move(what);
  }

  std::vector<Session>& sessions_;
  const Clock::time_point start_;
  const Clock::duration poll_;
  std::atomic<long> tid_ = 0;
  std::atomic<bool> closing_ = false;
  std::atomic<long> finals_ = 0;
  Received got_;
};

// What one sender thread did.
struct Sent {
  std::vector<float> lag_us;   // how late each send began
  std::vector<float> call_us;  // how long each Send call took
  float worst_us = -1;
  double worst_at_s = 0;  // when the latest of them was due, in seconds into the stream
  double cpu = 0;         // the thread's: its pacing and the library's Send
  double send_cpu = 0;    // the thread's CPU inside the library's Send calls
  std::string first_error;
};

// Sends chunk k of session i at start + k·100 ms + i·100 ms/N, for the sessions i ≡ first
// (mod stride), in order of those instants.
Sent Send(std::vector<Session>& sessions, std::span<const std::byte> cycle, int chunks,
          Clock::time_point start, std::size_t first, std::size_t stride) {
  const auto n = static_cast<std::int64_t>(sessions.size());
  Sent sent;
  sent.lag_us.reserve(chunks * sessions.size() / stride + 1);
  sent.call_us.reserve(sent.lag_us.capacity());
  for (int k = 0; k < chunks; ++k) {
    const auto at = k % kChunksPerCycle;
    const auto chunk = cycle.subspan(at * kChunkBytes, kChunkBytes);
    for (std::size_t i = first; i < sessions.size(); i += stride) {
      Session& session = sessions[i];
      if (!session.transcriber || session.send_failed) continue;
      const auto due =
          start + k * kChunk +
          std::chrono::duration_cast<Clock::duration>(kChunk) * static_cast<std::int64_t>(i) / n;
      std::this_thread::sleep_until(due);
      const float lag = std::chrono::duration<float, std::micro>(Clock::now() - due).count();
      if (lag > sent.worst_us) {
        sent.worst_us = lag;
        sent.worst_at_s = std::chrono::duration<double>(due - start).count();
      }
      sent.lag_us.push_back(lag);
      const double cpu_before = ThisThreadCpuSeconds();
      const auto calling = Clock::now();
      auto status = session.transcriber->Send(chunk);
      const auto returned = Clock::now();
      sent.send_cpu += ThisThreadCpuSeconds() - cpu_before;
      sent.call_us.push_back(std::chrono::duration<float, std::micro>(returned - calling).count());
      if (!status) {
        session.send_failed = true;
        if (sent.first_error.empty()) sent.first_error = status.error().Message();
        continue;
      }
      if (at == kLastVoicedChunk) {
        const auto since = std::chrono::nanoseconds(returned - start).count();
        session.voiced_end[k / kChunksPerCycle].store(std::max<std::int64_t>(since, 1),
                                                      std::memory_order_release);
      }
    }
  }
  sent.cpu = ThisThreadCpuSeconds();
  return sent;
}

// The value at quantile q (nearest rank) of sorted values.
template <class T>
T Quantile(const std::vector<T>& sorted, double q) {
  if (sorted.empty()) return T{};
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

struct Options {
  std::string url;
  std::int64_t sessions = 200;
  std::chrono::nanoseconds duration = 30s;
  std::int64_t senders = 1;
  std::int64_t router_pid = 0;
  std::chrono::nanoseconds poll = 1ms;
  std::string customer = "bench-sessions";
};

// Opens the sessions one after the other; one that fails to open stays empty. Returns how many
// failed, and the first error.
std::pair<long, std::string> Open(std::vector<Session>& sessions, const Options& o, int cycles) {
  quorvex::Router router;
  router.Backend = quorvex::Backend{.URL = o.url, .CustomerID = o.customer};
  const acceleration::SttOptions stt{.Target = "standin"};
  long failed = 0;
  std::string first_error;
  for (auto& session : sessions) {
    auto opened = router.STT().Realtime({.deadline = Clock::now() + 10s}, stt);
    if (!opened) {
      if (first_error.empty()) first_error = opened.error().Message();
      ++failed;
      continue;
    }
    session.transcriber = std::move(*opened);
    session.transcripts = session.transcriber->Transcripts();
    session.voiced_end = std::vector<std::atomic<std::int64_t>>(cycles);
    session.final_seen.assign(cycles, false);
  }
  return {failed, std::move(first_error)};
}

// The CPU of the threads while streaming, told apart by what they do.
struct Breakdown {
  double senders = 0;
  double send_calls = 0;  // the senders' CPU inside Send
  double collector = 0;
  double loops = 0;  // the library's event loop threads, which read every session, together
  long loop_threads = 0;
};

// From two snapshots of every thread's CPU: every thread that is neither ours nor the collector
// is one of the library's event loops.
Breakdown Attribute(const Snapshot& before, const Snapshot& after, long collector, double senders) {
  Breakdown b{.senders = senders};
  const long main_thread = getpid();
  for (const auto& [tid, seconds] : after.threads) {
    const auto was = before.threads.find(tid);
    const double used = seconds - (was == before.threads.end() ? 0 : was->second);
    if (tid == collector) {
      b.collector = used;
    } else if (tid != main_thread) {
      b.loops += used;
      ++b.loop_threads;
    }
  }
  return b;
}

struct Figures {
  std::size_t sessions = 0;
  long opened = 0;
  long open_failed = 0;
  long send_failed = 0;
  int cycles = 0;
  double audio_s = 0;
  double open_wall_s = 0;
  double stream_wall_s = 0;
  std::int64_t senders = 0;
  std::vector<float> lag_us;   // sorted
  std::vector<float> call_us;  // sorted
  double worst_lag_at_s = 0;
  long threads_before = 0;
  long threads_streaming = 0;
  Snapshot before, opened_at, streamed, closed;
  Breakdown streaming;
  long expected = 0;
  Received got;  // latencies sorted
  double poll_ms = 0;
  std::vector<std::string> problems;  // the first of each kind
};

void Print(const Figures& f) {
  const double session_seconds = static_cast<double>(f.opened) * f.audio_s;
  const auto per_session_ms = [&](double cpu) { return cpu * 1000 / session_seconds; };
  const auto per_session_kib = [&](long kib) {
    return f.opened ? static_cast<double>(kib - f.before.rss_kib) / static_cast<double>(f.opened)
                    : 0.0;
  };
  const auto core = [&](double cpu) { return 100 * cpu / f.stream_wall_s; };
  const auto row = [](const char* name) { std::printf("%-24s ", name); };

  row("sessions");
  std::printf("%ld open of %zu (%ld failed to open, %ld dropped, %ld send failures)\n", f.opened,
              f.sessions, f.open_failed, f.got.dropped, f.send_failed);
  row("audio");
  std::printf(
      "%.1f s per session: %d x (%.1f s tone, %.1f s silence), %zu-byte frames every "
      "%lld ms\n",
      f.audio_s, f.cycles, std::chrono::duration<double>(kTone).count(),
      std::chrono::duration<double>(kSilence).count(), kChunkBytes,
      static_cast<long long>(kChunk.count()));
  row("opening");
  std::printf("%.2f s for all, one after the other (%.2f ms each); %.3f s CPU\n", f.open_wall_s,
              f.opened ? f.open_wall_s * 1000 / static_cast<double>(f.opened) : 0.0,
              (f.opened_at.cpu - f.before.cpu).total());
  const auto& lag = f.lag_us;
  const auto late = lag.end() - std::upper_bound(lag.begin(), lag.end(), 10'000.0f);
  row("pacing");
  std::printf(
      "%lld sender thread(s); a send began late by p50 %.2f ms, p99 %.2f ms, max %.2f ms "
      "(%.1f s in); %td of %zu over 10 ms\n",
      static_cast<long long>(f.senders), Quantile(lag, 0.5) / 1000, Quantile(lag, 0.99) / 1000,
      lag.empty() ? 0.0 : lag.back() / 1000, f.worst_lag_at_s, late, lag.size());

  const auto& call = f.call_us;
  row("Send");
  std::printf("a call took p50 %.0f us, p99 %.0f us, max %.2f ms\n", Quantile(call, 0.5),
              Quantile(call, 0.99), call.empty() ? 0.0 : call.back() / 1000);

  const Cpu cpu = f.streamed.cpu - f.opened_at.cpu;
  const auto& b = f.streaming;
  row("client CPU");
  std::printf(
      "%.2f s (user %.2f, sys %.2f) over %.1f s of streaming: %.3f ms per session per "
      "audio second, %.1f%% of one core\n",
      cpu.total(), cpu.user, cpu.sys, f.stream_wall_s, per_session_ms(cpu.total()),
      core(cpu.total()));
  row("");
  std::printf(
      "by thread: the library's loops %.2f s (the other %ld threads), sender(s) %.2f s (writing "
      "included), collector %.2f s\n",
      b.loops, b.loop_threads, b.senders, b.collector);
  row("");
  std::printf(
      "the library's own: Send calls %.2f s and its loops %.2f s, %.3f ms per session per audio "
      "second\n",
      b.send_calls, b.loops, per_session_ms(b.send_calls + b.loops));
  row("");
  std::printf("without the collector: %.3f ms per session per audio second, %.1f%% of one core\n",
              per_session_ms(cpu.total() - b.collector), core(cpu.total() - b.collector));
  const Cpu all = f.closed.cpu - f.before.cpu;
  row("");
  std::printf(
      "%.2f s (user %.2f, sys %.2f) in all, opening and closing too: %.3f ms per session "
      "per audio second\n",
      all.total(), all.user, all.sys, per_session_ms(all.total()));
  row("client threads");
  std::printf("%ld while streaming (%ld before opening)\n", f.threads_streaming, f.threads_before);
  row("client RSS");
  std::printf(
      "%.1f MiB before opening; peak (VmHWM) %.1f MiB, %.1f KiB per session; all open "
      "%.1f MiB, %.1f KiB per session\n",
      f.before.rss_kib / 1024.0, f.streamed.hwm_kib / 1024.0, per_session_kib(f.streamed.hwm_kib),
      f.streamed.rss_kib / 1024.0, per_session_kib(f.streamed.rss_kib));

  row("final transcripts");
  std::printf("%ld of %ld (%ld missing, %ld wrong, %ld error frames); %ld interims\n", f.got.finals,
              f.expected, f.expected - f.got.finals, f.got.wrong, f.got.errors, f.got.interims);
  const auto& l = f.got.latency_ms;
  const double max = l.empty() ? 0.0 : l.back();
  const double silence = Ms(kEndOfSpeech);
  row("end of speech -> final");
  std::printf("p50 %.1f ms, p99 %.1f ms, max %.1f ms (seen within %.1f ms polling)\n",
              Quantile(l, 0.5), Quantile(l, 0.99), max, f.poll_ms);
  row("  less 600 ms of silence");
  std::printf("p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Quantile(l, 0.5) - silence,
              Quantile(l, 0.99) - silence, max - silence);

  if (f.before.router_cpu >= 0 && f.opened_at.router_cpu >= 0 && f.streamed.router_cpu >= 0) {
    const double router = f.streamed.router_cpu - f.opened_at.router_cpu;
    row("stand-in router");
    std::printf(
        "%.2f s CPU over the streaming: %.3f ms per session per audio second, %.1f%% of "
        "one core; peak RSS %.1f MiB\n",
        router, per_session_ms(router), core(router), f.streamed.router_hwm_kib / 1024.0);
  }
  std::fflush(stdout);
  for (const auto& problem : f.problems) {
    std::fprintf(stderr, "bench_sessions: %s\n", problem.c_str());
  }
}

int Run(const Options& o) {
  const auto cycle = tessivo::test::Tones(
      {{static_cast<int>(kTone.count()), kAmplitude}, {static_cast<int>(kSilence.count()), 0}});
  const auto cycle_length = kTone + kSilence;
  Figures f;
  f.sessions = static_cast<std::size_t>(o.sessions);
  f.senders = o.senders;
  f.poll_ms = Ms(o.poll);
  f.cycles = std::max<int>(1, std::lround(std::chrono::duration<double>(o.duration) /
                                          std::chrono::duration<double>(cycle_length)));
  f.audio_s = std::chrono::duration<double>(f.cycles * cycle_length).count();

  f.before = Snapshot::Take(o.router_pid);
  f.threads_before = static_cast<long>(f.before.threads.size());
  std::vector<Session> sessions(f.sessions);
  const auto opening = Clock::now();
  auto [open_failed, open_error] = Open(sessions, o, f.cycles);
  f.open_wall_s = std::chrono::duration<double>(Clock::now() - opening).count();
  f.open_failed = open_failed;
  f.opened = static_cast<long>(f.sessions) - open_failed;
  if (!open_error.empty()) f.problems.push_back("opening: " + open_error);
  if (f.opened == 0) {
    std::fprintf(stderr, "bench_sessions: no session opened: %s\n", open_error.c_str());
    return 1;
  }

  // Streaming, and the finals still on their way after the last chunk.
  const auto start = Clock::now() + 50ms;
  Collector collector(sessions, start, o.poll);
  std::jthread collecting([&](std::stop_token stop) { collector.Run(stop); });
  f.opened_at = Snapshot::Take(o.router_pid);
  std::vector<Sent> sent(o.senders);
  {
    std::vector<std::jthread> senders;
    for (std::size_t s = 0; s < sent.size(); ++s) {
      senders.emplace_back([&, s] {
        sent[s] = Send(sessions, cycle, f.cycles * kChunksPerCycle, start, s, sent.size());
      });
    }
  }
  const auto stream_end = Clock::now();
  for (const auto& session : sessions) f.send_failed += session.send_failed;
  f.expected = f.opened * f.cycles;
  while (collector.Finals() < f.expected && Clock::now() - stream_end < kGrace) {
    std::this_thread::sleep_for(10ms);
  }
  f.stream_wall_s = std::chrono::duration<double>(Clock::now() - start).count();

  // Everything still open: what it all costs.
  f.streamed = Snapshot::Take(o.router_pid);
  f.threads_streaming = static_cast<long>(f.streamed.threads.size());
  double sender_cpu = 0;
  float worst = -1;
  for (auto& s : sent) {
    sender_cpu += s.cpu;
    if (s.worst_us > worst) {
      worst = s.worst_us;
      f.worst_lag_at_s = s.worst_at_s;
    }
    f.lag_us.insert(f.lag_us.end(), s.lag_us.begin(), s.lag_us.end());
    f.call_us.insert(f.call_us.end(), s.call_us.begin(), s.call_us.end());
  }
  for (auto& s : sent) {
    if (s.first_error.empty()) continue;
    f.problems.push_back("sending: " + s.first_error);
    break;
  }
  f.streaming = Attribute(f.opened_at, f.streamed, collector.Tid(), sender_cpu);
  for (auto& s : sent) f.streaming.send_calls += s.send_cpu;

  collector.Closing();
  for (auto& session : sessions) {
    if (session.transcriber) (void)session.transcriber->Close();
  }
  collecting.request_stop();
  collecting.join();
  sessions.clear();  // each transcriber waits for its reader
  f.closed = Snapshot::Take(o.router_pid);

  f.got = collector.Found();
  if (!f.got.first_problem.empty()) f.problems.push_back(f.got.first_problem);
  std::sort(f.got.latency_ms.begin(), f.got.latency_ms.end());
  std::sort(f.lag_us.begin(), f.lag_us.end());
  std::sort(f.call_us.begin(), f.call_us.end());
  Print(f);
  const bool ok = f.open_failed == 0 && f.got.dropped == 0 && f.send_failed == 0 &&
                  f.got.finals == f.expected && f.got.wrong == 0 && f.got.errors == 0;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tessivo::FlagSet flags("bench_sessions");
  flags.String("url", &o.url, "the stand-in router, e.g. http://127.0.0.1:8080");
  flags.Int("sessions", &o.sessions, "concurrent realtime sessions");
  flags.Duration("duration", &o.duration, "audio per session, rounded to whole 2.2 s cycles");
  flags.Int("senders", &o.senders, "threads pacing the audio, each over a share of the sessions");
  flags.Int("router-pid", &o.router_pid, "the router's process, to read its CPU and RSS (0: none)");
  flags.Duration("poll", &o.poll, "how often the collector looks for transcripts");
  flags.String("customer", &o.customer, "the X-Customer-Id to present");
  if (auto exit_status = flags.ParseCommandLine(argc, argv)) return *exit_status;
  if (o.url.empty() || o.sessions < 1 || o.senders < 1 || o.senders > o.sessions ||
      o.duration <= 0s || o.poll <= 0s) {
    std::fprintf(stderr,
                 "bench_sessions: -url, and positive -sessions, -senders (at most "
                 "-sessions), -duration and -poll, are needed\n%s",
                 flags.Usage().c_str());
    return 2;
  }
  return Run(o);
}
