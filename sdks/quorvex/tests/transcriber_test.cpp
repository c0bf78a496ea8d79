// Realtime transcription sessions: the start message, refusals before and at the handshake,
// frames mapped to transcripts, back-pressure, closing; and a call against the stand-in router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "acceleration/json.hpp"
#include "quorvex/client.hpp"
#include "quorvex/router.hpp"
#include "tessivo/text.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/router/tones.hpp"
#include "testing/ws_server.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using tessivo::test::ReadAll;
using tessivo::test::Received;
using tessivo::test::WebSocket;
using tessivo::test::WsServer;
namespace http = tessivo::test::http;

Router LocalRouter(const std::string& url, std::string config) {
  Router router;
  router.Config = std::move(config);
  router.Backend.URL = url;
  router.Backend.CustomerID = "c-42";
  return router;
}

// The start message and the handshake a session made, read by a server that keeps the socket
// open until the client goes.
struct Recorder {
  std::promise<std::vector<Received>> received;
  WsServer server{[this](WebSocket& ws, const auto&) { received.set_value(ReadAll(ws)); }};
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.Port()); }
};

std::string StartMessage(Router router, std::optional<acceleration::SttOptions> options = {}) {
  Recorder recorder;
  router.Backend.URL = recorder.URL();
  auto transcriber = router.STT().Realtime({}, options);
  EXPECT_TRUE(transcriber) << transcriber.error().Message();
  if (!transcriber) return "";
  EXPECT_TRUE((*transcriber)->Close());
  const auto got = recorder.received.get_future().get();
  EXPECT_EQ(recorder.server.Handshakes().at(0).target(), "/v1/stt/stream");
  EXPECT_EQ(recorder.server.Handshakes().at(0)["X-Customer-Id"], "c-42");
  return got.empty() ? "" : got.front().payload;
}

TEST(Realtime, TheStartMessage) {
  EXPECT_EQ(StartMessage(LocalRouter("", "stt-realtime-fast")),
            "{\"config_id\":\"stt-realtime-fast\",\"stt\":{},\"type\":\"start\"}\n");

  Router tagged = LocalRouter("", "c");
  tagged.Tags = {{"call", "a&b"}};
  EXPECT_EQ(
      StartMessage(tagged),
      "{\"config_id\":\"c\",\"stt\":{},\"tags\":{\"call\":\"a\\u0026b\"},\"type\":\"start\"}\n");

  acceleration::SttOptions targeted;
  targeted.Target = "provider-x";
  targeted.Interim = true;
  EXPECT_EQ(StartMessage(LocalRouter("", ""), targeted),
            "{\"config_id\":\"\",\"stt\":{\"interim\":true,\"target\":\"provider-x\"},\"type\":"
            "\"start\"}\n");
}

TEST(Realtime, RoutingNeedsATargetBeforeAnythingIsDialled) {
  Recorder recorder;
  acceleration::SttOptions empty_target;
  empty_target.Target = "";
  for (const auto& options : {std::optional<acceleration::SttOptions>{},
                              std::optional<acceleration::SttOptions>{acceleration::SttOptions{}},
                              std::optional<acceleration::SttOptions>{empty_target}}) {
    auto transcriber = LocalRouter(recorder.URL(), "").STT().Realtime({}, options);
    ASSERT_FALSE(transcriber);
    EXPECT_EQ(transcriber.error().Message(),
              "quorvex: routing needs a target, either in the options or in a config");
  }
  EXPECT_EQ(recorder.server.Connections(), 0);

  Router anonymous;
  anonymous.Config = "c";
  anonymous.Backend.URL = recorder.URL();
  anonymous.Backend.Authenticate = true;
  auto unresolved = anonymous.STT().Realtime({}, std::nullopt);
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(unresolved.error().SameAs(ErrNoCredential));
  EXPECT_EQ(recorder.server.Connections(), 0);
}

TEST(Realtime, AHandshakeRefusalComesBackUnwrapped) {
  WsServer refusing(http::status::unauthorized);
  auto transcriber = LocalRouter("http://127.0.0.1:" + std::to_string(refusing.Port()), "c")
                         .STT()
                         .Realtime({}, std::nullopt);
  ASSERT_FALSE(transcriber);
  EXPECT_EQ(
      transcriber.error().Message(),
      "quorvex: the router refused the socket with 401 Unauthorized: websocket: bad handshake");
}

// A credential value holding CR, LF or NUL would add lines of its own to the handshake; the
// socket refuses it before dialling, as the REST client refuses it before sending. The listener
// shows whatever handshake reaches it.
TEST(Realtime, ACredentialValueThatWouldSplitTheHandshakeIsRefusedBeforeDialling) {
  tessivo::test::RawListener listener;
  for (const std::string& acting_for :
       {std::string("u1\r\nX-Injected: yes"), std::string("u1\nX-Injected: yes"),
        std::string("u1\rX"), std::string("u1\0X", 4)}) {
    Router router = LocalRouter(listener.URL(), "c");
    router.Backend.ActingFor = acting_for;
    router.Backend.HTTPClient = std::make_shared<acceleration::HttpClient>(5s);
    auto transcriber = router.STT().Realtime({}, std::nullopt);
    ASSERT_FALSE(transcriber) << tessivo::Quote(acting_for);
    EXPECT_EQ(
        transcriber.error().Message(),
        "quorvex: dialling ws://127.0.0.1:" + listener.URL().substr(listener.URL().rfind(':') + 1) +
            "/v1/stt/stream: invalid header field value for \"X-Quorvex-User-Id\"");
  }
  const auto heads = listener.Heads();
  EXPECT_TRUE(heads.empty()) << heads.front();

  // The REST side refuses the same value the same way.
  Backend backend{
      .URL = listener.URL(), .CustomerID = "c-42", .ActingFor = "u1\r\nX-Injected: yes"};
  auto rest = backend.Client();
  ASSERT_TRUE(rest) << rest.error().Message();
  auto listed = (*rest)->ListRouterConfigsWithResponse({});
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().Message().find(": invalid header field value for \"X-Quorvex-User-Id\""),
            std::string::npos)
      << listed.error().Message();
  EXPECT_TRUE(listener.Heads().empty());
}

// A router that answers the start message with `frames` (text, or binary when prefixed "bin:")
// and then waits for the client to go.
WsServer::Session Answering(std::vector<std::string> frames) {
  return [frames = std::move(frames)](WebSocket& ws, const auto&) {
    boost::beast::flat_buffer start;
    ws.read(start);
    for (const auto& f : frames) {
      const bool binary = f.starts_with("bin:");
      ws.binary(binary);
      ws.write(boost::asio::buffer(binary ? f.substr(4) : f));
    }
    ReadAll(ws);
  };
}

std::string Port(const WsServer& s) { return "http://127.0.0.1:" + std::to_string(s.Port()); }

TEST(Transcriber, TypedFramesBecomeTranscriptsInOrder) {
  WsServer server(Answering({
      R"({"type":"transcription","text":"hello","final":true,"provider":"p","model":"m"})",
      R"({"text":"no type"})",
      R"({"type":5,"text":"numeric type"})",
      "bin:\x01\x02",
      "not json",
      R"({"type":"error","error":"no such config"})",
      R"({"type":"transcription","text":"later","final":"yes","speaker":"2","language":"en"})",
  }));
  auto transcriber = LocalRouter(Port(server), "c").STT().Realtime({}, std::nullopt).value();
  auto transcripts = transcriber->Transcripts();
  EXPECT_TRUE(transcripts == transcriber->Transcripts());

  auto hello = transcripts.Receive().value();
  EXPECT_EQ(hello.Text, "hello");
  EXPECT_TRUE(hello.Final);
  EXPECT_EQ(hello.Provider, "p");
  EXPECT_EQ(hello.Model, "m");
  EXPECT_EQ(hello.Speaker + hello.Language + hello.Error, "");
  EXPECT_EQ(hello.Frame.Type(), "transcription");

  auto error = transcripts.Receive().value();
  EXPECT_EQ(error.Error, "no such config");
  EXPECT_EQ(error.Text, "");

  auto later = transcripts.Receive().value();  // reading went on after the error
  EXPECT_EQ(later.Text, "later");
  EXPECT_FALSE(later.Final);
  EXPECT_EQ(later.Speaker, "2");
  EXPECT_EQ(later.Language, "en");

  ASSERT_TRUE(transcriber->Close());
  EXPECT_FALSE(transcripts.Receive());  // closed by the reader once it ended
  auto sent = transcriber->Send(std::vector<std::byte>(10));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().SameAs(ErrSocketClosed));
}

// A frame nested far too deeply (about 200 KB of brackets) is dropped with the warning of any
// frame that is not JSON; it neither crashes the reader nor ends the session. A transcript whose
// text holds an escaped lone surrogate, as a router cutting a character in two sends it, keeps
// its words with U+FFFD in the surrogate's place.
TEST(Transcriber, DeepFramesAreDroppedAndLoneSurrogatesReadAsReplacementCharacters) {
  const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
  std::string objects = "{\"type\":\"transcription\",\"text\":";
  for (int i = 0; i < 30000; ++i) objects += "{\"a\":";  // deep, within the size limit
  objects += "0" + std::string(30001, '}');
  const std::string at_limit =
      "{\"type\":\"t\",\"x\":" + std::string(acceleration::kMaxJsonDepth - 1, '[') +
      std::string(acceleration::kMaxJsonDepth - 1, ']') + "}";
  const std::string past_limit =
      "{\"type\":\"t\",\"x\":" + std::string(acceleration::kMaxJsonDepth, '[') +
      std::string(acceleration::kMaxJsonDepth, ']') + "}";
  WsServer server(Answering({
      "{\"type\":\"transcription\",\"text\":" + arrays + "}",
      objects,
      past_limit,
      at_limit,
      R"({"type":"transcription","text":"caf\udce9 au lait","final":true})",
      R"({"type":"transcription","text":"\ud83d\ude00 \ud83d"})",
  }));
  auto lines = std::make_shared<std::vector<std::string>>();
  Router router = LocalRouter(Port(server), "c");
  router.Logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Debug, [lines](std::string_view line) { lines->emplace_back(line); });
  auto transcriber = router.STT().Realtime({}, std::nullopt).value();
  auto transcripts = transcriber->Transcripts();

  auto deepest_kept = transcripts.Receive().value();
  EXPECT_EQ(deepest_kept.Frame.Raw("x")->Text().size(), 2u * (acceleration::kMaxJsonDepth - 1));
  auto cafe = transcripts.Receive().value();
  EXPECT_EQ(cafe.Text, "caf\xef\xbf\xbd au lait");
  EXPECT_TRUE(cafe.Final);
  EXPECT_EQ(transcripts.Receive().value().Text, "\xf0\x9f\x98\x80 \xef\xbf\xbd");
  transcriber.reset();  // the reader has ended: its log is complete

  std::erase_if(*lines, [](const std::string& line) {
    return line.find("level=DEBUG") != std::string::npos;
  });
  // The first of the three is written, the other two counted when reading ended.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_NE(lines->front().find("level=WARN msg=\"dropping a frame that is not JSON\" "
                                "error=\"json: exceeded max depth\""),
            std::string::npos)
      << lines->front();
  EXPECT_NE(lines->back().find("level=WARN msg=\"dropped frames that are not JSON\" dropped=2"),
            std::string::npos)
      << lines->back();
}

TEST(Transcriber, AConsumerThatTakesNothingStopsTheReaderAtTheChannelsRoom) {
  std::vector<std::string> frames;
  for (int i = 0; i < 100; ++i)
    frames.push_back(R"({"type":"t","text":")" + std::to_string(i) + "\"}");
  WsServer server(Answering(frames));
  auto transcriber = LocalRouter(Port(server), "c").STT().Realtime({}, std::nullopt).value();
  auto transcripts = transcriber->Transcripts();

  auto settles_at = [&](std::size_t n) {
    for (int i = 0; i < 200 && transcripts.Size() < n; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    return transcripts.Size();
  };
  EXPECT_EQ(settles_at(events), events);
  EXPECT_EQ(transcripts.Receive()->Text, "0");
  EXPECT_EQ(settles_at(events), events);  // one taken, one more read

  for (int i = 1; i < 100; ++i) EXPECT_EQ(transcripts.Receive()->Text, std::to_string(i));
  EXPECT_TRUE(transcriber->Close());
}

// The router's Close ends the channel; the transcriber says why, and takes no more audio.
TEST(Transcriber, TheRoutersCloseEndsTheChannelAndSaysWhy) {
  WsServer server([](WebSocket& ws, const auto&) {
    boost::beast::flat_buffer start;
    ws.read(start);
    ws.close(boost::beast::websocket::close_reason(
        boost::beast::websocket::close_code::internal_error, "router overloaded"));
  });
  auto lines = std::make_shared<std::vector<std::string>>();
  Router router = LocalRouter(Port(server), "c");
  router.Logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Debug, [lines](std::string_view line) { lines->emplace_back(line); });
  auto transcriber = router.STT().Realtime({}, std::nullopt).value();
  EXPECT_FALSE(transcriber->Transcripts().Receive());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_NE(lines->front().find("level=DEBUG msg=\"the transcription socket ended\" "
                                "error=\"websocket: close 1011: router overloaded\""),
            std::string::npos)
      << lines->front();

  const auto ended = transcriber->Ended();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->CloseCode, 1011);
  EXPECT_EQ(ended->CloseReason, "router overloaded");
  EXPECT_EQ(ended->Error.Message(), "websocket: close 1011: router overloaded");
  const std::byte audio[2] = {};
  auto sent = transcriber->Send(audio);
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().SameAs(ErrSocketClosed)) << sent.error().Message();
  EXPECT_TRUE(transcriber->Close());
  EXPECT_EQ(transcriber->Ended()->CloseCode, 1011);
}

// The receiving side waits for a while without taking the end of the stream for a timeout: the
// router sends its second frame only once the client has seen the first and timed out waiting,
// and closes only once the client has taken the second.
TEST(Transcriber, WaitingForATranscriptForAWhileTellsATimeoutFromTheEnd) {
  std::promise<void> timed_out, took_second;
  WsServer server([&](WebSocket& ws, const auto&) {
    boost::beast::flat_buffer start;
    ws.read(start);
    ws.write(boost::asio::buffer(std::string(R"({"type":"t","text":"first"})")));
    timed_out.get_future().wait_for(10s);
    ws.write(boost::asio::buffer(std::string(R"({"type":"t","text":"second"})")));
    took_second.get_future().wait_for(10s);
    ws.close(boost::beast::websocket::close_code::normal);
  });
  auto transcriber = LocalRouter(Port(server), "c").STT().Realtime({}, std::nullopt).value();
  const Receiver<Transcript> transcripts = transcriber->Transcripts();

  EXPECT_EQ(transcripts.ReceiveFor(10s)->Text, "first");
  EXPECT_FALSE(transcripts.TryReceive());
  EXPECT_FALSE(transcripts.ReceiveFor(50ms));
  EXPECT_FALSE(transcripts.Ended());
  timed_out.set_value();
  EXPECT_EQ(transcripts.ReceiveUntil(std::chrono::steady_clock::now() + 10s)->Text, "second");
  took_second.set_value();
  EXPECT_FALSE(transcripts.ReceiveFor(10s));
  EXPECT_TRUE(transcripts.Ended());
}

TEST(Transcriber, ACallAgainstTheStandinRouter) {
  // Utterances described rather than recognised: this is about the frames, not the words.
  auto router_process = tessivo::test::StartStandinRouter({"--recogniser", "energy"});
  auto client = NewClient(Backend{.URL = router_process.URL(), .CustomerID = "c-1"}).value();
  auto transcriber =
      client.Router("").STT().Realtime({}, acceleration::SttOptions{.Target = "standin"});
  ASSERT_TRUE(transcriber) << transcriber.error().Message();

  // Two utterances, each followed by enough silence to end it.
  const auto audio = tessivo::test::Tones({{800, 8000}, {800, 0}, {600, 8000}, {800, 0}});
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    const auto n = std::min<std::size_t>(3200, audio.size() - at);
    ASSERT_TRUE((*transcriber)->Send(std::span(audio).subspan(at, n)));
  }
  std::vector<Transcript> finals;
  auto transcripts = (*transcriber)->Transcripts();
  while (finals.size() < 2) {
    auto t = transcripts.Receive();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->Error, "");
    if (t->Final) finals.push_back(*t);
  }
  EXPECT_EQ(finals[0].Provider, "standin");
  EXPECT_EQ(finals[0].Speaker, "speaker_1");
  EXPECT_NE(finals[0].Text.find("utterance 1"), std::string::npos) << finals[0].Text;
  EXPECT_NE(finals[1].Text.find("utterance 2"), std::string::npos) << finals[1].Text;
  EXPECT_TRUE((*transcriber)->Close());
}

// Sessions opened, fed and ended from several threads at once against the stand-in router, each
// ended its own way: closed by the thread that feeds it, closed by another thread while it is
// fed, or destroyed without a Close. Every send succeeds or meets the closed socket, and every
// stream of transcripts ends.
TEST(Transcriber, SessionsOpenedAndEndedFromSeveralThreadsAtOnce) {
  auto router_process = tessivo::test::StartStandinRouter({"--recogniser", "energy"});
  auto client = NewClient(Backend{.URL = router_process.URL(), .CustomerID = "c-1"}).value();
  const auto chunk = tessivo::test::Tones({{100, 8000}});
  enum class End { kClose, kCloseElsewhere, kDrop };
  constexpr int kThreads = 4, kEach = 6;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const End how = static_cast<End>((t + i) % 3);
        auto transcriber =
            client.Router("").STT().Realtime({}, acceleration::SttOptions{.Target = "standin"});
        ASSERT_TRUE(transcriber) << transcriber.error().Message();
        auto transcripts = (*transcriber)->Transcripts();
        std::thread closer;
        if (how == End::kCloseElsewhere)
          closer = std::thread([&] { (void)(*transcriber)->Close(); });
        for (int k = 0; k < 5; ++k) {
          auto sent = (*transcriber)->Send(chunk);
          if (!sent) {
            EXPECT_TRUE(tessivo::Is(sent.error(), ErrSocketClosed)) << sent.error().Message();
            break;
          }
        }
        if (how == End::kClose) EXPECT_TRUE((*transcriber)->Close());
        if (closer.joinable()) closer.join();
        if (how == End::kDrop) transcriber->reset();
        while (transcripts.Receive()) {
        }
        EXPECT_TRUE(transcripts.Ended());
        transcriber->reset();
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done, kThreads * kEach);
}

}  // namespace
}  // namespace quorvex
