// The router socket over loopback: what crosses the wire, reading, refusals, closing from
// another thread, proxies and cookies.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "acceleration/proxy.hpp"
#include "proxy.hpp"
#include "quorvex/socket.hpp"
#include "testing/eventually.hpp"
#include "testing/process.hpp"
#include "testing/resolver/silent.hpp"
#include "testing/ws_server.hpp"

namespace quorvex {
namespace {

using namespace std::chrono_literals;
using tessivo::test::ReadAll;
using tessivo::test::Received;
using tessivo::test::WebSocket;
using tessivo::test::WsServer;
namespace http = tessivo::test::http;

// Log lines a socket wrote.
struct Captured {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<tessivo::log::Logger> logger = std::make_shared<tessivo::log::Logger>(
      tessivo::log::Level::Debug,
      [lines = lines](std::string_view line) { lines->emplace_back(line); });
};

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

std::unique_ptr<Socket> Opened(const std::string& url, Header headers = {},
                               std::shared_ptr<acceleration::HttpRequestDoer> client = nullptr,
                               std::shared_ptr<tessivo::log::Logger> logger = nullptr) {
  auto socket = NewSocket(url, std::move(headers), std::move(client), std::move(logger));
  auto opened = socket->Open({});
  EXPECT_TRUE(opened) << opened.error().Message();
  return socket;
}

TEST(Frame, AccessorsTakeOnlyTheirOwnJsonType) {
  auto frame = Frame::Parse(R"({"type":"transcription","final":"yes","n":3,"ok":true,"s":"x"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->Type(), "transcription");
  EXPECT_FALSE(frame->Bool("final"));
  EXPECT_TRUE(frame->Bool("ok"));
  EXPECT_EQ(frame->String("n"), "");
  EXPECT_EQ(frame->String("ok"), "");
  EXPECT_EQ(frame->String("missing"), "");
  EXPECT_EQ(frame->String("s"), "x");

  auto untyped = Frame::Parse(R"({"type":5})");
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->Type(), "");
  auto null = Frame::Parse("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Size(), 0u);
  EXPECT_EQ(Frame().Type(), "");

  for (const char* bad : {"not json", "[1,2]", "\"s\"", "3", "true", "{} {}", "{\"a\":1"}) {
    EXPECT_FALSE(Frame::Parse(bad)) << bad;
  }
}

// An escaped lone surrogate, as a router cutting a character in two writes it, reads as U+FFFD
// the way common JSON decoders read it; a pair stays the character it encodes.
TEST(Frame, CopiesShareEntriesSetAfterTheCopyWasMade) {
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"made empty", Frame()},
      {"parsed from null", Frame::Parse("null").value()},
      {"parsed from an object", Frame::Parse(R"({"a":1})").value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame a = c.frame;
    Frame b = a;
    b.Set("k", "v");
    EXPECT_TRUE(a.Has("k"));
    EXPECT_EQ(a.String("k"), "v");
    EXPECT_EQ(a.Size(), b.Size());
  }
}

TEST(Frame, LoneSurrogatesReadAsReplacementCharacters) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"text":"caf\udce9"})", "caf\xef\xbf\xbd"},
      {R"({"text":"\ud83d"})", "\xef\xbf\xbd"},
      {R"({"text":"\ud83d\ud83d\ude00"})", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"({"text":"\ud83dx\u0041"})", "\xef\xbf\xbdxA"},
      {R"({"text":"\\udce9"})", "\\udce9"},  // an escaped backslash, not an escape
      {R"({"caf\udce9":"k","text":"\u00e9"})", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto frame = Frame::Parse(c.json);
    ASSERT_TRUE(frame) << c.json << ": " << frame.error().Message();
    EXPECT_EQ(frame->String("text"), c.text) << c.json;
  }
}

TEST(Frame, EncodesCompactlyWithSortedKeysAndEscapes) {
  Frame frame;
  frame.Set("type", "start");
  frame.Set("config_id", "a<b>&c");
  Frame inner;
  frame.Set("stt", inner);
  acceleration::SttOptions options;
  options.Target = "x";
  frame.Set("options", options);
  EXPECT_EQ(
      frame.Encode().value(),
      R"({"config_id":"a\u003cb\u003e\u0026c","options":{"target":"x"},"stt":{},"type":"start"})");

  Frame copy = frame;  // copies share their entries
  copy.Set("extra", true);
  EXPECT_TRUE(frame.Bool("extra"));
}

TEST(Socket, ClosedSocketsRefuseAndCloseIsIdempotent) {
  auto socket = NewSocket("ws://127.0.0.1:1/", {}, nullptr, nullptr);
  Frame frame;
  frame.Set("type", "start");
  for (const auto& result : {socket->Send(frame), socket->SendAudio(Bytes("x"))}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().SameAs(ErrSocketClosed));
  }
  EXPECT_TRUE(socket->Close());
  EXPECT_TRUE(socket->Close());
  auto read = socket->Read();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().SameAs(ErrSocketClosed));
  EXPECT_EQ(read.error().Message(), "quorvex: the socket is not open");
}

TEST(Socket, WritesOneFramePerMessageWithTheHandshakeHeaders) {
  std::promise<std::vector<Received>> received;
  WsServer server([&](WebSocket& ws, const auto&) { received.set_value(ReadAll(ws)); });
  auto socket =
      Opened(server.URL("/v1/stt/stream?x=1"), {{"X-Customer-Id", {"c1"}}, {"X-Tags", {"a", "b"}}});
  EXPECT_TRUE(socket->IsOpen());

  Frame start;
  start.Set("type", "start");
  start.Set("config_id", "stt-realtime-fast");
  ASSERT_TRUE(socket->Send(start));
  const std::string audio("\x00\x01\xff\x7f", 4);
  ASSERT_TRUE(socket->SendAudio(Bytes(audio)));

  // Two writers at once: whole messages, one after the other.
  const std::string a(3200, 'a'), b(3200, 'b');
  std::thread other([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(socket->SendAudio(Bytes(a)));
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(socket->SendAudio(Bytes(b)));
  other.join();
  ASSERT_TRUE(socket->Close());
  EXPECT_FALSE(socket->IsOpen());

  auto got = received.get_future().get();
  ASSERT_EQ(got.size(), 102u);
  EXPECT_TRUE(got[0].text);
  EXPECT_EQ(got[0].payload, "{\"config_id\":\"stt-realtime-fast\",\"type\":\"start\"}\n");
  EXPECT_FALSE(got[1].text);
  EXPECT_EQ(got[1].payload, audio);
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_FALSE(got[i].text);
    EXPECT_TRUE(got[i].payload == a || got[i].payload == b) << "message " << i << " mixed";
  }

  const auto handshake = server.Handshakes().at(0);
  EXPECT_EQ(handshake.target(), "/v1/stt/stream?x=1");
  EXPECT_EQ(handshake["X-Customer-Id"], "c1");
  auto tags = handshake.equal_range("X-Tags");
  EXPECT_EQ(std::distance(tags.first, tags.second), 2);
  EXPECT_EQ(handshake.count(http::field::sec_websocket_extensions), 0u);  // no compression
}

// The largest share of a message that the kernel may hold between a writer and a peer that reads
// nothing: the writer's send buffer at its largest (tcp_wmem's maximum) and the peer's receive
// buffer.
std::size_t KernelBuffers(int peer_receive_buffer) {
  std::size_t low = 0, initial = 0, most = 0;
  std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> low >> initial >> most;
  return (most > 0 ? most : 4u << 20) + static_cast<std::size_t>(peer_receive_buffer);
}

// Whether the thread `tid` of this process is asleep (waiting), from its /proc state.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Send writes on the caller's thread and returns once the kernel has taken the whole message.
// The router reads nothing until told: a message far larger than the kernel can hold leaves the
// caller waiting (asleep, not spinning) and Send not returned; once the router reads, in small
// pieces and counting, Send returns only after it has read all but what the buffers hold.
TEST(Socket, ALargeMessageReturnsOnlyOnceTheRouterHasReadEnough) {
  constexpr std::size_t kSize = 16u << 20;
  std::atomic<std::size_t> peer_read{0};
  std::promise<int> receive_buffer;
  std::promise<void> read_now;
  WsServer server([&](WebSocket& ws, const auto&) {
    auto& sock = ws.next_layer();
    int small = 64 * 1024;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int held = 0;
    socklen_t size = sizeof held;
    ::getsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &held, &size);
    receive_buffer.set_value(held);
    read_now.get_future().wait();
    std::vector<char> piece(16 * 1024);
    boost::beast::error_code ec;
    while (!ec && peer_read < kSize + 14)
      peer_read += sock.read_some(boost::asio::buffer(piece), ec);
  });
  auto socket = Opened(server.URL());
  const std::size_t slack = KernelBuffers(receive_buffer.get_future().get());
  ASSERT_LT(slack, kSize / 2) << "the kernel's buffers could hold most of the message";

  const std::vector<std::byte> audio(kSize, std::byte{0x5a});
  std::atomic<pid_t> sender_tid{0};
  std::atomic<bool> returned{false};
  std::size_t read_when_returned = 0;
  std::thread sender([&] {
    sender_tid = ::gettid();
    auto sent = socket->SendAudio(audio);
    read_when_returned = peer_read;
    returned = true;
    EXPECT_TRUE(sent) << sent.error().Message();
  });
  const bool waiting = tessivo::test::Eventually(
      [&] { return returned || (sender_tid != 0 && Asleep(sender_tid)); });
  EXPECT_TRUE(waiting) << "the sender neither returned nor waited";
  EXPECT_FALSE(returned) << "Send returned before the router read anything";
  read_now.set_value();
  sender.join();
  EXPECT_GE(read_when_returned, kSize - slack)
      << "Send returned with " << kSize - read_when_returned << " bytes not yet read";
  ASSERT_TRUE(socket->Close());
}

TEST(Socket, ReadSkipsTextThatIsNotAJsonObject) {
  WsServer server([](WebSocket& ws, const auto&) {
    ws.text(true);
    for (const char* text : {"not json", "[1,2]", R"({"type":"transcription","text":"hi"})"}) {
      ws.write(boost::asio::buffer(std::string(text)));
    }
    ws.binary(true);
    ws.write(boost::asio::buffer(std::string("\x01\x02", 2)));
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("null")));
    ReadAll(ws);
  });
  Captured log;
  auto socket = Opened(server.URL(), {}, nullptr, log.logger);

  auto first = socket->Read();
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->frame);
  EXPECT_EQ(first->frame->String("text"), "hi");
  // The first drop is written; the second is counted.
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(log.lines->front().find("level=WARN msg=\"dropping a frame that is not JSON\" error="),
            std::string::npos)
      << log.lines->front();

  auto second = socket->Read();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->frame);
  EXPECT_EQ(second->bytes, (std::vector<std::byte>{std::byte{1}, std::byte{2}}));

  auto third = socket->Read();
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->frame);
  EXPECT_EQ(third->frame->Size(), 0u);
  EXPECT_TRUE(socket->Close());
}

// A router that sends text that is not JSON as fast as it can costs one warning line, then a
// count of the rest when reading ends.
TEST(Socket, AFloodOfFramesThatAreNotJsonIsCounted) {
  WsServer server([](WebSocket& ws, const auto&) {
    ws.text(true);
    for (int i = 0; i < 2000; ++i) ws.write(boost::asio::buffer(std::string("not json")));
    ws.write(boost::asio::buffer(std::string(R"({"type":"transcription"})")));
    ws.close(boost::beast::websocket::close_code::normal);
  });
  Captured log;
  auto socket = Opened(server.URL(), {}, nullptr, log.logger);
  ASSERT_TRUE(socket->Read());
  EXPECT_EQ(log.lines->size(), 1u);
  ASSERT_FALSE(socket->Read());
  ASSERT_EQ(log.lines->size(), 2u);
  EXPECT_NE(log.lines->back().find("msg=\"dropped frames that are not JSON\" dropped=1999"),
            std::string::npos)
      << log.lines->back();
}

// Messages up to the socket's limit are read; one byte more ends reading, and says so.
TEST(Socket, MessagesAreBoundedInSize) {
  const std::string padding_at_limit(kMaxMessageSize - std::string(R"({"t":""})").size(), 'a');
  WsServer server([&](WebSocket& ws, const auto&) {
    ws.text(true);
    ws.write(boost::asio::buffer(R"({"t":")" + padding_at_limit + R"("})"));
    ws.write(boost::asio::buffer(R"({"t":")" + padding_at_limit + R"(a"})"));
    ReadAll(ws);
  });
  auto socket = Opened(server.URL());
  auto at_limit = socket->Read();
  ASSERT_TRUE(at_limit) << at_limit.error().Message();
  EXPECT_EQ(at_limit->frame->String("t").size(), padding_at_limit.size());
  auto over = socket->Read();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "websocket: read: message too big (over 262144 bytes)");
  ASSERT_TRUE(socket->Ended());
  EXPECT_EQ(socket->Ended()->Error.Message(), over.error().Message());
  EXPECT_EQ(socket->Ended()->CloseCode, 0);
}

TEST(Socket, CloseWakesABlockedRead) {
  WsServer server([](WebSocket& ws, const auto&) { ReadAll(ws); });
  auto socket = Opened(server.URL());
  auto reading = std::async(std::launch::async, [&] { return socket->Read(); });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(socket->Close());
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto woken = reading.get();
  ASSERT_FALSE(woken);
  EXPECT_FALSE(woken.error().SameAs(ErrSocketClosed));
  auto after = socket->Read();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrSocketClosed));
}

TEST(Socket, TheRoutersCloseEndsReading) {
  WsServer server([](WebSocket& ws, const auto&) {
    ws.close(boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away,
                                                   "bye"));
    ReadAll(ws);
  });
  auto socket = Opened(server.URL());
  EXPECT_FALSE(socket->Ended());
  auto read = socket->Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "websocket: close 1001: bye");
  EXPECT_TRUE(socket->IsOpen());  // until Close
  ASSERT_TRUE(socket->Ended());
  EXPECT_EQ(socket->Ended()->CloseCode, 1001);
  EXPECT_EQ(socket->Ended()->CloseReason, "bye");
  // Nothing more can be written to a session the router ended.
  auto sent = socket->SendAudio(Bytes("late"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().SameAs(ErrSocketClosed));
  EXPECT_TRUE(socket->Close());
  EXPECT_EQ(socket->Ended()->CloseCode, 1001);  // the router's end is kept
}

// The router answers a transcript's reader with its Close, reads the client's reply to it, and
// then keeps the TCP connection open. The client drops it itself: reading ends with the
// router's reason, and a Send waiting behind the closing handshake, or made after it, fails
// with ErrSocketClosed instead of waiting for ever.
TEST(Socket, ARouterThatKeepsTcpOpenAfterTheClosingHandshakeIsLeft) {
  std::promise<void> transcript_read;
  std::promise<std::string> close_reply;
  WsServer server([&](WebSocket& ws, const auto&) {
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"type":"transcription","text":"hi"})")));
    transcript_read.get_future().wait();
    // A Close frame with 1011 and its reason, written under the WebSocket layer, so that the
    // server's library neither waits for the reply nor ends the connection.
    const std::string reason = "router overloaded";
    std::string frame = {'\x88', static_cast<char>(2 + reason.size()), '\x03', '\xf3'};
    frame += reason;
    auto& tcp = ws.next_layer();
    boost::asio::write(tcp, boost::asio::buffer(frame));
    std::string reply(2, '\0');
    boost::system::error_code ec;
    boost::asio::read(tcp, boost::asio::buffer(reply), ec);
    close_reply.set_value(reply);
    // Held open until the client drops it.
    char sink[512];
    while (!ec) tcp.read_some(boost::asio::buffer(sink), ec);
  });
  auto socket = Opened(server.URL());
  auto first = socket->Read();
  ASSERT_TRUE(first) << first.error().Message();

  auto reading = std::async(std::launch::async, [&] { return socket->Read(); });
  transcript_read.set_value();
  auto reply = close_reply.get_future();
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(static_cast<unsigned char>(reply.get()[0]), 0x88u);  // the client's Close went back
  auto sending = std::async(std::launch::async, [&] { return socket->SendAudio(Bytes("more")); });

  ASSERT_EQ(reading.wait_for(kCloseWait + 10s), std::future_status::ready);
  auto ended = reading.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), "websocket: close 1011: router overloaded");
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().SameAs(ErrSocketClosed)) << sent.error().Message();
  auto late = socket->SendAudio(Bytes("late"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(ErrSocketClosed)) << late.error().Message();
  ASSERT_TRUE(socket->Ended());
  EXPECT_EQ(socket->Ended()->CloseCode, 1011);
  EXPECT_EQ(socket->Ended()->CloseReason, "router overloaded");
  EXPECT_TRUE(socket->Close());
}

// Session A is ended by the router (an error frame, then its close); session B opens after it,
// and the kernel hands B the descriptor number A had. Closing or destroying A, here or from
// another thread, must act on A alone: B keeps sending and reading, and A's Close succeeds.
TEST(Socket, ClosingASessionTheRouterEndedLeavesOtherConnectionsAlone) {
  WsServer server([](WebSocket& ws, const http::request<http::string_body>& req) {
    if (req.target() == "/ended") {
      ws.text(true);
      ws.write(boost::asio::buffer(std::string(R"({"type":"error","error":"no such config"})")));
      ws.close(boost::beast::websocket::close_code::policy_error);
      ReadAll(ws);
      return;
    }
    for (;;) {  // an echo, until the client goes
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      ws.binary(true);
      ws.write(buffer.data(), ec);
    }
  });
  // A session the router has ended: its error frame read, then the router's close.
  auto ended = [&] {
    auto a = Opened(server.URL("/ended"));
    auto report = a->Read();
    EXPECT_TRUE(report && report->frame && report->frame->Type() == "error");
    auto end = a->Read();
    EXPECT_FALSE(end);
    return a;
  };

  auto alone = ended();
  auto closed = alone->Close();
  EXPECT_TRUE(closed) << closed.error().Message();

  enum class How { kClose, kCloseElsewhere, kDestroy };
  for (const How how : {How::kClose, How::kCloseElsewhere, How::kDestroy}) {
    for (int round = 0; round < 5; ++round) {
      auto a = ended();
      auto b = Opened(server.URL("/kept"));
      switch (how) {
        case How::kClose: {
          auto st = a->Close();
          EXPECT_TRUE(st) << st.error().Message();
          break;
        }
        case How::kCloseElsewhere: {
          auto st = std::async(std::launch::async, [&] { return a->Close(); }).get();
          EXPECT_TRUE(st) << st.error().Message();
          break;
        }
        case How::kDestroy:
          a.reset();
          break;
      }
      const std::string words = "still here " + std::to_string(round);
      auto sent = b->SendAudio(Bytes(words));
      ASSERT_TRUE(sent) << sent.error().Message();
      auto echo = b->Read();
      ASSERT_TRUE(echo) << echo.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(echo->bytes.data()), echo->bytes.size()),
                words);
      EXPECT_TRUE(b->Close());
    }
  }
}

TEST(Socket, HandshakeRefusalsAndDialFailures) {
  WsServer refusing(http::status::unauthorized);
  auto socket = NewSocket(refusing.URL("/v1/stt/stream"), {}, nullptr, nullptr);
  auto opened = socket->Open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().Message(),
      "quorvex: the router refused the socket with 401 Unauthorized: websocket: bad handshake");
  ASSERT_NE(opened.error().Cause(), nullptr);
  EXPECT_EQ(opened.error().Cause()->Message(), "websocket: bad handshake");
  EXPECT_FALSE(socket->IsOpen());

  // A refusal that says why in JSON, as the REST side's do, says it to the caller.
  WsServer expired(http::status::unauthorized, {{"Content-Type", "application/json"}},
                   R"({"error":"token expired"})");
  opened = NewSocket(expired.URL("/v1/stt/stream"), {}, nullptr, nullptr)->Open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "quorvex: the router refused the socket with 401 Unauthorized: token expired");

  // Nothing listens on a port the kernel just handed out and took back.
  const auto port = [] {
    WsServer gone(http::status::not_found);
    return gone.Port();
  }();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/x";
  const std::string with_password = "ws://u1:s3cret@127.0.0.1:" + std::to_string(port) + "/x";
  for (const auto& [target, prefix] : std::vector<std::pair<std::string, std::string>>{
           {url, "quorvex: dialling " + url + ": dial tcp 127.0.0.1:" + std::to_string(port)},
           {with_password, "quorvex: dialling ws://u1:xxxxx@127.0.0.1:" + std::to_string(port) +
                               "/x: dial tcp 127.0.0.1:" + std::to_string(port)},
           {"wss://u1:s3cret@127.0.0.1:1:2/", "quorvex: dialling wss://u1:xxxxx@127.0.0.1:1:2/: "},
           {"http://127.0.0.1:1/",
            "quorvex: dialling http://127.0.0.1:1/: malformed ws or wss URL"},
       }) {
    auto failed = NewSocket(target, {}, nullptr, nullptr)->Open({});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with(prefix)) << failed.error().Message();
    EXPECT_EQ(failed.error().Message().find("s3cret"), std::string::npos)
        << failed.error().Message();
  }
}

TEST(Socket, TheHttpClientsTimeoutBoundsTheHandshake) {
  // A server that takes the connection and never answers the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";

  auto client = std::make_shared<acceleration::HttpClient>(300ms);
  auto opened = NewSocket(url, {}, client, nullptr)->Open({});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "quorvex: dialling " + url + ": context deadline exceeded");
  EXPECT_TRUE(tessivo::Is(opened.error(), acceleration::ErrDeadlineExceeded));

  // The context's deadline and cancellation bound it too.
  tessivo::Context ctx{std::chrono::steady_clock::now() + 200ms, {}};
  opened = NewSocket(url, {}, nullptr, nullptr)->Open(ctx);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(tessivo::Is(opened.error(), acceleration::ErrDeadlineExceeded));

  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  opened = NewSocket(url, {}, nullptr, nullptr)->Open({std::nullopt, stop.get_token()});
  ASSERT_FALSE(opened);
  EXPECT_TRUE(tessivo::Is(opened.error(), acceleration::ErrCanceled));
}

// A name server that never answers holds the dial no longer than its deadline; the lookup is
// left to end on its own (the child process exits while it still waits).
TEST(Socket, ADeadlineHoldsWhileTheNameLookupHangs) {
  const int code = tessivo::test::RunWithSilentResolver([] {
    const auto start = std::chrono::steady_clock::now();
    {
      auto socket = NewSocket(std::string("ws://") + tessivo::test::kUnansweredName + ":9/", {},
                              nullptr, nullptr);
      auto opened = socket->Open({start + 1s, {}});
      if (opened || !tessivo::Is(opened.error(), acceleration::ErrDeadlineExceeded)) return 1;
    }
    return std::chrono::steady_clock::now() - start < 10s ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: not a deadline error, 2: the lookup held the dial";
}

TEST(Socket, AContextAlreadyOverDialsNothing) {
  WsServer server([](WebSocket& ws, const auto&) { (void)ReadAll(ws); });
  std::stop_source stopped;
  stopped.request_stop();
  const struct {
    const char* name;
    tessivo::Context ctx;
    const tessivo::Error& cause;
  } cases[] = {
      {"cancelled", {std::nullopt, stopped.get_token()}, acceleration::ErrCanceled},
      {"past its deadline",
       {std::chrono::steady_clock::now() - 1ms, {}},
       acceleration::ErrDeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = NewSocket(server.URL(), {}, nullptr, nullptr);
    auto opened = socket->Open(c.ctx);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(),
              "quorvex: dialling " + server.URL() + ": " + c.cause.Message());
    EXPECT_TRUE(tessivo::Is(opened.error(), c.cause));
    EXPECT_FALSE(socket->IsOpen());
  }
  // The server takes connections in the order they came: once this one is through, any that
  // the dials above had made would have been counted before it.
  auto probe = Opened(server.URL());
  EXPECT_TRUE(probe->Close());
  EXPECT_EQ(server.Connections(), 1);
}

TEST(Socket, TheHandshakeCarriesAndKeepsTheClientsCookies) {
  std::promise<std::string> cookie;
  WsServer server([&](WebSocket& ws, const auto& req) {
    cookie.set_value(std::string(req[http::field::cookie]));
    ReadAll(ws);
  });
  auto jar = acceleration::NewCookieJar();
  jar->SetCookies("http://127.0.0.1/", {"session=s1; Path=/"});
  auto client = std::make_shared<acceleration::HttpClient>(0ms, jar);
  auto socket = Opened(server.URL("/v1/stt/stream"), {}, client);
  EXPECT_EQ(cookie.get_future().get(), "session=s1");
  EXPECT_TRUE(socket->Close());

  WsServer refusing(http::status::unauthorized, {{"Set-Cookie", "seen=1; Path=/"}});
  EXPECT_FALSE(NewSocket(refusing.URL(), {}, client, nullptr)->Open({}));
  EXPECT_EQ(jar->Cookies("http://127.0.0.1/"), "session=s1; seen=1");
}

// A wss server with a certificate for "localhost" that no authority signed. It records the
// server name the client asked for.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) {
    const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate");
    cert_ = cert;
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { Loop(); });
  }
  ~TlsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short Port() const { return acceptor_.local_endpoint().port(); }
  const std::string& CertFile() const { return cert_; }
  std::vector<std::string> ServerNames() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void Loop() {
    for (;;) {
      boost::asio::ip::tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      try {
        boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws(
            std::move(sock), tls_);
        ws.next_layer().handshake(boost::asio::ssl::stream_base::server);
        const char* name =
            SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
        {
          std::lock_guard lock(mu_);
          names_.push_back(name ? name : "");
        }
        ws.accept();
        for (;;) {
          boost::beast::flat_buffer b;
          ws.read(b);
          ws.text(ws.got_text());
          ws.write(b.data());  // echo
        }
      } catch (const std::exception&) {
      }
    }
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::string cert_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> names_;
};

TEST(Socket, WssVerifiesTheCertificateAndTheHostName) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quorvex-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  TlsServer server(dir);
  const std::string port = std::to_string(server.Port());

  // No authority this machine trusts signed it.
  auto untrusted = NewSocket("wss://localhost:" + port + "/", {}, nullptr, nullptr)->Open({});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(), "quorvex: dialling wss://localhost:" + port +
                                             "/: tls: certificate verify failed: self-signed "
                                             "certificate");

  // Trusted, and for the name asked for: the echo comes back, and the name went out as SNI.
  ::setenv("SSL_CERT_FILE", server.CertFile().c_str(), 1);
  auto socket = Opened("wss://localhost:" + port + "/v1/stt/stream");
  ASSERT_TRUE(socket->IsOpen());
  ASSERT_TRUE(socket->SendAudio(Bytes("secure")));
  auto echo = socket->Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(echo->bytes.data()), echo->bytes.size()),
            "secure");
  EXPECT_TRUE(socket->Close());
  EXPECT_EQ(server.ServerNames().back(), "localhost");

  // Trusted, but not for this name.
  auto wrong_name = NewSocket("wss://127.0.0.1:" + port + "/", {}, nullptr, nullptr)->Open({});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().Message(), "quorvex: dialling wss://127.0.0.1:" + port +
                                              "/: tls: certificate verify failed: IP address "
                                              "mismatch");
  std::filesystem::remove_all(dir);
}

TEST(NoProxy, Exemptions) {
  const struct {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool exempt;
  } cases[] = {
      {"", "router.example", "443", false},
      {"*", "router.example", "443", true},
      {"ample", "router.example", "443", false},
      {"example", "router.example", "443", true},
      {"router.example", "router.example", "443", true},
      {"router.example", "eu.router.example", "443", true},
      {".router.example", "router.example", "443", false},
      {".router.example", "eu.router.example", "443", true},
      {"other, ROUTER.example:443", "router.example", "443", true},
      {"router.example:80", "router.example", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"::1", "[::1]", "80", true},
      {"fd00::/8", "[fd12::1]", "80", true},
      {"10.0.0.0/0", "11.1.2.3", "80", true},
      // Blocks that cannot be read exempt nothing.
      {"10.0.0.0/", "10.1.2.3", "80", false},
      {"10.0.0.0/33", "10.1.2.3", "80", false},
      {"10.0.0.0/8x", "10.1.2.3", "80", false},
      {"10.0.0.0/-8", "10.1.2.3", "80", false},
      {"fd00::/129", "[fd12::1]", "80", false},
      {"10.0.0.0/, 10.1.2.3", "10.1.2.3", "80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::Exempt(c.no_proxy, c.host, c.port), c.exempt)
        << c.no_proxy << " / " << c.host << ":" << c.port;
  }
}

// An entry that cannot be read is named in one warning, however often it is met.
TEST(NoProxy, AnEntryThatCannotBeReadIsNamedOnce) {
  Captured log;
  const auto before = tessivo::log::Default();
  tessivo::log::SetDefault(log.logger);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(detail::Exempt("172.16.0.0/, other", "172.16.1.1", "80"));
  tessivo::log::SetDefault(before);
  ASSERT_EQ(log.lines->size(), 1u);
  EXPECT_NE(
      log.lines->front().find("level=WARN msg=\"ignoring a no_proxy entry that cannot be read\" "
                              "entry=172.16.0.0/"),
      std::string::npos)
      << log.lines->front();
}

// The proxy address both REST and the socket dial: an HTTP proxy, port 80 by default.
TEST(ProxyAddress, OneReadingOfTheSetting) {
  const struct {
    const char* setting;
    const char* host;
    const char* port;
    const char* user;
    const char* password;
    const char* error;
  } cases[] = {
      {"http://127.0.0.2", "127.0.0.2", "80", "", "", nullptr},
      {"127.0.0.2", "127.0.0.2", "80", "", "", nullptr},
      {"HTTP://proxy.example:3128/", "proxy.example", "3128", "", "", nullptr},
      {"http://proxy.example:/", "proxy.example", "80", "", "", nullptr},
      {"http://u:p%40ss@[::2]:3128", "::2", "3128", "u", "p@ss", nullptr},
      {"https://proxy.example", "", "", "", "", "proxy: unsupported proxy scheme \"https\""},
      {"socks5://proxy.example", "", "", "", "", "proxy: unsupported proxy scheme \"socks5\""},
      {"http://", "", "", "", "", "proxy: invalid proxy address \"http://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ::setenv("http_proxy", c.setting, 1);
    auto proxy = acceleration::ProxyFor(false, "router.example", "80");
    ::unsetenv("http_proxy");
    if (c.error != nullptr) {
      ASSERT_FALSE(proxy);
      EXPECT_EQ(proxy.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(proxy) << proxy.error().Message();
    ASSERT_TRUE(*proxy);
    EXPECT_EQ((*proxy)->host, c.host);
    EXPECT_EQ((*proxy)->port, c.port);
    EXPECT_EQ((*proxy)->user, c.user);
    EXPECT_EQ((*proxy)->password, c.password);
  }
}

// REST and the socket dial a proxy without a port on port 80 (nothing listens there), and
// refuse a proxy that is not an HTTP one alike, before dialling anything.
TEST(ProxyAddress, RestAndTheSocketReadASettingAlike) {
  ::setenv("http_proxy", "http://127.0.0.2", 1);
  auto rest_plain =
      acceleration::HttpClient(5s).Do({.Method = "GET", .URL = "http://router.example/"});
  auto socket_plain = NewSocket("ws://router.example/", {}, nullptr, nullptr)->Open({});
  ::unsetenv("http_proxy");
  ASSERT_FALSE(rest_plain);
  ASSERT_FALSE(socket_plain);
  EXPECT_NE(rest_plain.error().Message().find("127.0.0.2 port 80 "), std::string::npos)
      << rest_plain.error().Message();
  EXPECT_NE(socket_plain.error().Message().find("dial tcp 127.0.0.2:80: "), std::string::npos)
      << socket_plain.error().Message();

  ::setenv("https_proxy", "https://127.0.0.2:3128", 1);
  auto rest = acceleration::HttpClient(5s).Do({.Method = "GET", .URL = "https://router.example/"});
  auto socket = NewSocket("wss://router.example/", {}, nullptr, nullptr)->Open({});
  ::unsetenv("https_proxy");
  ASSERT_FALSE(rest);
  ASSERT_FALSE(socket);
  EXPECT_EQ(rest.error().Message(),
            "Get \"https://router.example/\": proxy: unsupported proxy scheme \"https\"");
  EXPECT_EQ(socket.error().Message(),
            "quorvex: dialling wss://router.example/: proxy: unsupported proxy scheme \"https\"");
}

// A name of this machine that resolves to a loopback address: proxies are never used for
// "localhost" or a loopback address written as one, so a proxied test needs another name.
std::optional<std::string> LoopbackName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  const bool exact = ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  ::freeaddrinfo(found);
  if (!loopback || !exact) return std::nullopt;
  return std::string(name);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = LoopbackName();
    if (!host_) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
    dir_ = std::filesystem::temp_directory_path() / ("quorvex-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    std::ofstream(dir_ / "tinyproxy.conf")
        << "Port " << port_ << "\nListen 127.0.0.1\n"
        << "Timeout 30\nLogLevel Connect\nMaxClients 10\n"
        << "Allow 127.0.0.1\nLogFile \"" << (dir_ / "log").string() << "\"\n";
    proxy_ = std::make_unique<tessivo::test::Process>(tessivo::test::SpawnOptions{
        {"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}});
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(Listening()) << "tinyproxy did not start";
  }
  void TearDown() override {
    proxy_.reset();
    UnsetProxyVariables();
    std::filesystem::remove_all(dir_);
  }

  static void UnsetProxyVariables() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
  }

  static unsigned short FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  bool Listening() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  std::string Log() {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<std::string> host_;
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  std::unique_ptr<tessivo::test::Process> proxy_;
};

TEST_F(ProxyTest, TunnelsThroughTheEnvironmentsProxyUnlessExempt) {
  std::promise<std::vector<Received>> received;
  WsServer server([&](WebSocket& ws, const auto&) { received.set_value(ReadAll(ws)); });
  const std::string url = "ws://" + *host_ + ":" + std::to_string(server.Port()) + "/v1/stt/stream";
  ::setenv("http_proxy", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);

  auto socket = Opened(url);
  ASSERT_TRUE(socket->SendAudio(Bytes("through")));
  EXPECT_TRUE(socket->Close());
  EXPECT_EQ(received.get_future().get().at(0).payload, "through");
  EXPECT_NE(Log().find("CONNECT " + *host_ + ":" + std::to_string(server.Port())),
            std::string::npos)
      << Log();

  ::setenv("no_proxy", host_->c_str(), 1);
  const auto before = Log();
  EXPECT_TRUE(Opened(url)->Close());
  EXPECT_EQ(Log(), before);  // straight to the router
  EXPECT_EQ(server.Connections(), 2);
}

// REST and the socket read the same variables the same way: the lower-case name first, then
// the upper-case one; HTTPS_PROXY for https and wss, HTTP_PROXY for http and ws; NO_PROXY for
// exceptions; ALL_PROXY not at all. Whether a connection went through the proxy shows in its log.
TEST_F(ProxyTest, RestAndTheSocketFollowOneRuleForTheProxyVariables) {
  WsServer server([](WebSocket& ws, const auto&) { ReadAll(ws); });
  const std::string authority = *host_ + ":" + std::to_string(server.Port());
  const std::string proxy = "127.0.0.1:" + std::to_string(port_);
  const std::string dead = "127.0.0.1:1";  // nothing listens there
  const struct {
    std::vector<std::pair<const char*, std::string>> env;
    bool secure;
    bool proxied;
  } cases[] = {
      {{{"http_proxy", proxy}}, false, true},
      {{{"HTTP_PROXY", proxy}}, false, true},
      {{{"http_proxy", proxy}, {"HTTP_PROXY", dead}}, false, true},
      {{{"http_proxy", ""}, {"HTTP_PROXY", proxy}}, false, true},
      {{{"HTTP_PROXY", proxy}, {"NO_PROXY", *host_}}, false, false},
      {{{"HTTP_PROXY", proxy}, {"no_proxy", *host_}, {"NO_PROXY", "elsewhere"}}, false, false},
      {{{"ALL_PROXY", proxy}}, false, false},
      {{{"all_proxy", proxy}}, false, false},
      {{{"HTTPS_PROXY", proxy}}, false, false},
      {{{"HTTPS_PROXY", proxy}}, true, true},
      {{{"https_proxy", proxy}, {"HTTPS_PROXY", dead}}, true, true},
      {{{"HTTP_PROXY", proxy}}, true, false},
      {{{"HTTPS_PROXY", proxy}, {"NO_PROXY", "." + *host_ + "," + *host_}}, true, false},
  };
  for (const auto& c : cases) {
    UnsetProxyVariables();
    std::string label = c.secure ? "https/wss:" : "http/ws:";
    for (const auto& [name, value] : c.env) {
      ::setenv(name, value.c_str(), 1);
      label += std::string(" ") + name + "=" + value;
    }
    // REST: through the proxy, its request line shows in the log; the answer does not matter.
    auto before = Log().size();
    (void)acceleration::HttpClient(5s).Do(
        {.Method = "GET", .URL = (c.secure ? "https://" : "http://") + authority + "/rest"});
    const bool rest_proxied = Log().find("Request (", before) != std::string::npos;
    EXPECT_EQ(rest_proxied, c.proxied) << "REST, " << label << "\n" << Log().substr(before);

    before = Log().size();
    auto client = std::make_shared<acceleration::HttpClient>(5s);
    auto socket =
        NewSocket((c.secure ? "wss://" : "ws://") + authority + "/ws", {}, client, nullptr);
    (void)socket->Open({});
    (void)socket->Close();
    const bool socket_proxied = Log().find("Request (", before) != std::string::npos;
    EXPECT_EQ(socket_proxied, c.proxied) << "socket, " << label << "\n" << Log().substr(before);
  }
}

}  // namespace
}  // namespace quorvex
