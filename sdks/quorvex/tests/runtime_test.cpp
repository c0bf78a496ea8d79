// Who owns the library's event loop: whatever way a session was opened and whichever of its
// owners goes first, a session dropped mid-stream or closed ends its socket at once (the
// stand-in router logs the session's end, with the audio it got, even while the Client lives
// on), and once the last owner is gone no thread of the library is left in the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "quorvex/client.hpp"
#include "quorvex/router.hpp"
#include "quorvex/socket.hpp"
#include "testing/eventually.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/router/tones.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;

// The threads of this process.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The kernel drops a joined thread from /proc a moment after the join returns, and the router
// logs a session a moment after it ends.
using tessivo::test::Eventually;

enum class Made { ByClient, ByHandBuiltRouter, ByNewSocket };

// What the caller holds of one session; dropped in the order the case says.
struct Held {
  std::optional<Client> client;
  std::unique_ptr<Transcriber> transcriber;
  std::unique_ptr<Socket> socket;

  tessivo::Status Send(std::span<const std::byte> audio) {
    return transcriber ? transcriber->Send(audio) : socket->SendAudio(audio);
  }
  tessivo::Status Close() { return transcriber ? transcriber->Close() : socket->Close(); }
};

Held Open(Made made, const Backend& backend) {
  const acceleration::SttOptions standin{.Target = "standin"};
  Held held;
  switch (made) {
    case Made::ByClient:
      held.client = NewClient(backend).value();
      held.transcriber = held.client->Router("").STT().Realtime({}, standin).value();
      break;
    case Made::ByHandBuiltRouter: {
      Router router;
      router.Backend = backend;
      held.transcriber = router.STT().Realtime({}, standin).value();
      break;
    }
    case Made::ByNewSocket: {
      auto resolved = backend.Resolve().value();
      held.socket = NewSocket(resolved.SocketURL("/v1/stt/stream"), resolved.Credentials().value(),
                              nullptr, nullptr);
      EXPECT_TRUE(held.socket->Open({}));
      Frame start;
      start.Set("type", "start");
      start.Set("config_id", "");
      start.Set("stt", standin);
      EXPECT_TRUE(held.socket->Send(start));
      break;
    }
  }
  return held;
}

TEST(Runtime, NothingOfTheLibraryOutlivesItsLastOwner) {
  // The threads here are the library's: the router only finds utterances, so that its logging a
  // session's end does not wait for a speech decoder to load.
  const auto router = tessivo::test::StartStandinRouter({"--recogniser", "energy"});
  const Backend backend{.URL = router.URL(), .CustomerID = "c-1"};
  // Tone without a pause: the router is in the middle of an utterance when the socket goes.
  const auto chunk = tessivo::test::Tones({{100, 8000}});

  const struct {
    const char* name;
    Made made;
    bool client_first;  // the Client goes before any audio is sent
    bool close;         // Close before dropping; else dropped mid-stream
  } cases[] = {
      {"client gone first, session dropped", Made::ByClient, true, false},
      {"client gone first, session closed", Made::ByClient, true, true},
      {"session dropped, then the client", Made::ByClient, false, false},
      {"session closed, then the client", Made::ByClient, false, true},
      {"hand-built router, session dropped", Made::ByHandBuiltRouter, false, false},
      {"bare socket dropped", Made::ByNewSocket, false, false},
      {"bare socket closed", Made::ByNewSocket, false, true},
  };
  int frames = 0;  // each case sends one more frame than the last, to find its log line
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++frames;
    const std::size_t before = Threads();
    std::optional<Client> client;
    {
      Held held = Open(c.made, backend);
      client = std::move(held.client);
      if (c.client_first) client.reset();
      for (int i = 0; i < frames; ++i) ASSERT_TRUE(held.Send(chunk));
      EXPECT_GT(Threads(), before);  // the loop runs, and a transcriber's reader
      if (c.close) {
        ASSERT_TRUE(held.Close());
      }
    }
    // The session is gone; a Client still held keeps its loop, but not the connection.
    const std::string ended =
        "path=/v1/stt/stream status=101 caller=customer audio_frames=" + std::to_string(frames) +
        " utterances=";
    EXPECT_TRUE(Eventually([&] {
      for (const auto& line : router.process->Lines(tessivo::test::Stream::Stderr)) {
        if (line.find(ended) != std::string::npos) return true;
      }
      return false;
    })) << "the router never saw the socket end";
    if (client) {
      EXPECT_GT(Threads(), before);
      client.reset();
    }
    EXPECT_TRUE(Eventually([&] { return Threads() == before; }))
        << Threads() - before << " thread(s) left behind";
  }
}

// A child of fork() that inherits a Client and a transcription in progress gets errors from
// them at once and drops them without waiting for threads it does not have; the parent's
// session goes on as if nothing had happened.
TEST(Runtime, AForkedChildFailsFastAndLeavesTheParentsSessionAlone) {
  const auto router = tessivo::test::StartStandinRouter({"--recogniser", "energy"});
  const Backend backend{.URL = router.URL(), .CustomerID = "c-1"};
  const auto chunk = tessivo::test::Tones({{100, 8000}});
  std::optional<Client> client = NewClient(backend).value();
  auto transcriber =
      client->Router("").STT().Realtime({}, acceleration::SttOptions{.Target = "standin"}).value();
  ASSERT_TRUE(transcriber->Send(chunk));
  auto rest = client->backend().HTTPClient;
  ASSERT_NE(rest, nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    int code = 0;
    auto sent = transcriber->Send(chunk);
    if (sent || !tessivo::Is(sent.error(), acceleration::ErrForked)) code |= 1;
    auto listed = rest->Do({.Method = "GET", .URL = router.URL() + "/v1/router-configs"});
    if (listed || !tessivo::Is(listed.error(), acceleration::ErrForked)) code |= 2;
    auto transcripts = transcriber->Transcripts();
    while (transcripts.Receive()) {
    }
    transcriber.reset();
    rest.reset();
    client.reset();
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  if (!ended) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ASSERT_TRUE(ended) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: Send did not fail at once, 2: REST did not";

  // The parent's connection and loop were left alone: more audio goes over the same session.
  ASSERT_TRUE(transcriber->Send(chunk));
  ASSERT_TRUE(transcriber->Close());
  EXPECT_TRUE(Eventually([&] {
    for (const auto& line : router.process->Lines(tessivo::test::Stream::Stderr)) {
      if (line.find("status=101 caller=customer audio_frames=2 ") != std::string::npos) return true;
    }
    return false;
  })) << "the router did not get the parent's audio";
}

}  // namespace
}  // namespace quorvex
