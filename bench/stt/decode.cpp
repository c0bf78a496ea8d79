// The stand-in router's recognition on its own: the committed call heard by the router's own
// code (utterance finding, pocketsphinx, on a worker thread per session), without sockets.
//
//   bench_stt_decode CALL.wav [MAX_SESSIONS]
//
// Prints the CPU seconds spent per second of audio by one session (and, apart, the CPU of loading
// a decoder), then, with the whole process held to one core, how long 1, 2, ... MAX_SESSIONS
// sessions take to hear the call all at once, fed as fast as they take it: sessions keep up in
// real time on one core while that takes no longer than the call lasts.
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "testing/router/hearing.hpp"
#include "testing/router/recogniser.hpp"

namespace {

using namespace tessivo::test;
namespace asio = boost::asio;

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The samples of a 16 kHz mono 16-bit WAV file with a 44-byte header, as bytes.
std::vector<std::byte> ReadCall(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() <= 44) return {};
  std::vector<std::byte> pcm(bytes.size() - 44);
  std::memcpy(pcm.data(), bytes.data() + 44, pcm.size());
  return pcm;
}

struct Sink final : HearingSink {
  std::mutex* mutex;
  std::condition_variable* done_cv;
  int* done;
  std::string words;
  std::string error;
  void Frame(nlohmann::ordered_json frame) override {
    if (frame.value("final", false)) words += " " + frame.value("text", "");
  }
  void Heard(std::size_t) override {}
  void Done(int, std::optional<std::string> failure) override {
    if (failure) error = *failure;
    std::lock_guard lock(*mutex);
    ++*done;
    done_cv->notify_all();
  }
};

// Runs `n` sessions at once over the whole call; returns the wall seconds and the sinks.
double Sessions(int n, const std::vector<std::byte>& call, RecogniserLoader& loader,
                std::vector<std::unique_ptr<Sink>>& sinks) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::mutex mutex;
  std::condition_variable done_cv;
  int done = 0;
  std::vector<std::unique_ptr<Hearing>> hearings;
  sinks.clear();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    sinks.back()->mutex = &mutex;
    sinks.back()->done_cv = &done_cv;
    sinks.back()->done = &done;
    hearings.push_back(NewSpeechHearing(*sinks.back(), asio::make_strand(io), loader));
  }
  for (auto& hearing : hearings) {
    for (std::size_t at = 0; at < call.size(); at += 3200) {
      hearing->Audio({call.begin() + at, call.begin() + std::min(call.size(), at + 3200)});
    }
    // The router's quiet after the call ends the last utterance.
    hearing->Audio(std::vector<std::byte>(32000));
    hearing->End();
  }
  {
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done == n; });
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  guard.reset();
  io.stop();
  loop.join();
  hearings.clear();
  return wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_stt_decode CALL.wav [MAX_SESSIONS]\n");
    return 2;
  }
  const auto call = ReadCall(argv[1]);
  const int max_sessions = argc > 2 ? std::atoi(argv[2]) : 8;
  const double audio = call.size() / 32000.0;
  RecogniserLoader loader{SpeechModel{}};

  double before = CpuSeconds();
  if (auto r = loader.Load(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  const double load_cpu = CpuSeconds() - before;

  std::vector<std::unique_ptr<Sink>> sinks;
  before = CpuSeconds();
  Sessions(1, call, loader, sinks);
  const double one = CpuSeconds() - before - load_cpu;
  std::printf("audio                      %.2f s\n", audio);
  std::printf("decoder load               %.2f s CPU per session\n", load_cpu);
  std::printf("CPU per audio second       %.3f (one session, load not counted)\n", one / audio);
  std::printf("sessions per core, by CPU  %.1f\n", audio / one);
  std::printf("heard: %s\n", sinks[0]->words.c_str());

  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(0, &one_core);
  if (::sched_setaffinity(0, sizeof one_core, &one_core) != 0) {
    std::perror("sched_setaffinity");
    return 1;
  }
  // Threads made from here on inherit the one core, and the router's decoders take turns on it.
  RecogniserLoader one_core_loader{SpeechModel{}, 1};
  int keeps_up = 0;
  for (int n = 1; n <= max_sessions; ++n) {
    const double wall = Sessions(n, call, one_core_loader, sinks);
    bool same = true;
    for (const auto& sink : sinks)
      same = same && sink->words == sinks[0]->words && sink->error.empty();
    std::printf("one core, %2d sessions at once: %6.2f s for %.2f s of audio each (%s)%s\n", n,
                wall, audio, wall <= audio ? "keeps up" : "falls behind",
                same ? "" : ", RESULTS DIFFER");
    if (wall <= audio) keeps_up = n;
    if (!same) return 1;
    if (wall > audio) break;
  }
  std::printf("sessions one core keeps up with in real time: %d\n", keeps_up);
  return 0;
}
