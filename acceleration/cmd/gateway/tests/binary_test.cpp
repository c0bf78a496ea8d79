// The gateway binary against real peers over loopback: its start (the records, the exit status,
// the event loops, the open-file limit), what it answers on its own, and how it stops on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "testing/gateway.hpp"
#include "testing/process.hpp"

namespace gateway {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using tessivo::test::Env;
using tessivo::test::ExitStatus;
using tessivo::test::GatewayProcess;
using tessivo::test::PortReservation;
using tessivo::test::Stream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace harness;

// Stands in for the router behind the binary, which (with no key that a test could present)
// lets nothing but /health through: it answers every request with "ok" after `delay`, with the
// headers `extra`, and takes a WebSocket upgrade.
class DelayedRouter {
 public:
  explicit DelayedRouter(std::chrono::milliseconds delay, Headers extra = {})
      : delay_(delay), extra_(std::move(extra)), server_([this](tcp::socket& s) { Serve(s); }) {}
  ~DelayedRouter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Then server_, the last member, goes: it shuts every connection down and joins its thread.
  }

  std::string URL() const { return server_.URL(); }

  // Waits until a plain request has arrived.
  bool WaitForRequest(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ > 0; });
  }

 private:
  void Serve(tcp::socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      if (websocket::is_upgrade(req)) {
        websocket::stream<tcp::socket&> ws(socket);
        ws.accept(req, ec);
        while (!ec) {
          beast::flat_buffer in;
          ws.read(in, ec);
          if (!ec) ws.write(in.data(), ec);
        }
        return;
      }
      {
        std::unique_lock lock(mu_);
        ++requests_;
        cv_.notify_all();
        if (cv_.wait_for(lock, delay_, [&] { return stopping_; })) return;
      }
      // Written by hand: Beast's own fields hold no value over 64 KiB.
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
      for (const auto& [name, value] : extra_) res += name + ": " + value + "\r\n";
      if (!req.keep_alive()) res += "Connection: close\r\n";
      res += "\r\nok";
      asio::write(socket, asio::buffer(res), ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  const std::chrono::milliseconds delay_;
  const Headers extra_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int requests_ = 0;
  ScriptedRouter server_;  // last: its threads use everything above
};

class GatewayBinaryTest : public ProxyTest {};

struct StartupFailure {
  const char* name;
  Env env;
  ::testing::Matcher<std::string> error;
};

TEST_F(GatewayBinaryTest, StartupFailureIsOneRecordAndExitStatus1WithoutListening) {
  const StartupFailure cases[] = {
      {"DSN unset",
       {{"GATEWAY_POSTGRES_DSN", std::nullopt}},
       "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"DSN empty",
       {{"GATEWAY_POSTGRES_DSN", ""}},
       "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"DSN and KEK empty: the DSN is checked first",
       {{"GATEWAY_POSTGRES_DSN", ""}, {"GATEWAY_AUTH_KEK", ""}},
       "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"KEK empty",
       {{"GATEWAY_AUTH_KEK", ""}},
       "GATEWAY_AUTH_KEK: auth: a key encryption key is required to store secrets"},
      {"KEK unset",
       {{"GATEWAY_AUTH_KEK", std::nullopt}},
       "GATEWAY_AUTH_KEK: auth: a key encryption key is required to store secrets"},
      {"DSN the PostgreSQL client cannot parse",
       {{"GATEWAY_POSTGRES_DSN", "not a dsn"}},
       StartsWith("open postgres: ")},
      {"upstream that is not a URL", {{"GATEWAY_UPSTREAM", "http://[::1"}}, Not(IsEmpty())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(UpstreamURL(), c.env);
    EXPECT_EQ(gw.Process().WaitExit(10s), ExitStatus::Code(1));
    auto records = gw.Records();
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(gw.Process().Lines(Stream::Stderr));
    EXPECT_EQ(Get(records[0], "level"), "ERROR");
    EXPECT_EQ(Get(records[0], "msg"), "gateway stopped");
    EXPECT_THAT(Get(records[0], "error"), c.error);
    EXPECT_FALSE(Listening(gw.Port()));
  }
}

TEST_F(GatewayBinaryTest, AddressInUseIsListeningThenStoppedAndExitStatus1) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  GatewayProcess gw(UpstreamURL(), {{"GATEWAY_ADDR", addr}});
  EXPECT_EQ(gw.Process().WaitExit(10s), ExitStatus::Code(1));
  auto records = gw.Records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(gw.Process().Lines(Stream::Stderr));
  EXPECT_EQ(Get(records[0], "level"), "INFO");
  EXPECT_EQ(Get(records[0], "msg"), "gateway listening");
  EXPECT_EQ(Get(records[0], "addr"), addr);
  EXPECT_EQ(Get(records[1], "level"), "ERROR");
  EXPECT_EQ(Get(records[1], "msg"), "gateway stopped");
  EXPECT_THAT(Get(records[1], "error"), Not(IsEmpty()));
}

// One event loop per CPU the gateway may use, unless GATEWAY_THREADS says how many; the debug
// record before "gateway listening" says what it runs with.
TEST_F(GatewayBinaryTest, EventLoopsFollowTheUsableCPUsOrGatewayThreads) {
  auto loops = [](const Env& env) {
    GatewayProcess gw(UpstreamURL(), env);
    EXPECT_TRUE(gw.WaitListening().has_value());
    for (const auto& r : gw.Records()) {
      if (Get(r, "msg") == "event loops") return std::pair{Get(r, "threads"), Get(r, "cpus")};
    }
    return std::pair<std::string, std::string>{"<no record>", ""};
  };
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const std::string all = std::to_string(CPU_COUNT(&mask));
  const std::pair<Env, std::string> cases[] = {
      {{{"GATEWAY_THREADS", "3"}}, "3"},
      {{{"GATEWAY_THREADS", "0"}}, all},
      {{{"GATEWAY_THREADS", "many"}}, all},
      {{{"GATEWAY_THREADS", "1025"}}, all},
      {{}, all},
  };
  for (const auto& [env, threads] : cases) {
    Env with = env;
    with.emplace_back("GATEWAY_LOG_LEVEL", "debug");
    EXPECT_EQ(loops(with), std::pair(threads, all));
  }
  // Started from a thread held to one CPU, the gateway inherits the mask and runs one loop.
  std::pair<std::string, std::string> one;
  std::thread([&] {
    cpu_set_t first;
    CPU_ZERO(&first);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &first);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof first, &first), 0);
    one = loops({{"GATEWAY_LOG_LEVEL", "debug"}});
  }).join();
  const std::pair<std::string, std::string> held{"1", "1"};
  EXPECT_EQ(one, held);
}

// A number setting that cannot be read keeps its default, and says so once at start: which
// variable, the value refused, the default used. Accepted and empty ones say nothing.
TEST_F(GatewayBinaryTest, RefusedNumberSettingsAreNamedWithTheDefaultUsed) {
  GatewayProcess gw(UpstreamURL(), {{"GATEWAY_THREADS", "abc"},
                                    {"GATEWAY_BURST", "3x"},
                                    {"GATEWAY_RATE_PER_SECOND", "5/s"},
                                    {"GATEWAY_POSTGRES_MAX_CONNS", "x"},
                                    {"GATEWAY_ACCESS_LOG", ""}});
  ASSERT_TRUE(gw.WaitListening().has_value());
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const int cpus = CPU_COUNT(&mask);
  std::vector<std::string> refused;
  for (const auto& r : gw.Records()) {
    if (Get(r, "msg") != "setting refused, default used") continue;
    EXPECT_EQ(Get(r, "level"), "WARN");
    refused.push_back(Get(r, "variable") + "=" + Get(r, "value") + " -> " + Get(r, "default"));
  }
  EXPECT_THAT(refused, ElementsAre("GATEWAY_RATE_PER_SECOND=5/s -> 50", "GATEWAY_BURST=3x -> 100",
                                   "GATEWAY_THREADS=abc -> " + std::to_string(cpus),
                                   "GATEWAY_POSTGRES_MAX_CONNS=x -> " +
                                       std::to_string(std::max(4, 4 * cpus))));

  GatewayProcess fine(UpstreamURL(), {{"GATEWAY_THREADS", "2"}, {"GATEWAY_BURST", "7"}});
  ASSERT_TRUE(fine.WaitListening().has_value());
  for (const auto& r : fine.Records()) EXPECT_NE(Get(r, "msg"), "setting refused, default used");
}

TEST_F(GatewayBinaryTest, RefusalIsExactlyTheUnauthenticatedAnswer) {
  GatewayProcess gw(UpstreamURL());
  ASSERT_TRUE(gw.WaitServing());
  const std::pair<std::string, Headers> cases[] = {
      {"/v1/router/configs", {}},
      {"/v1/router/configs?api_key=k&token=t", {}},
      {"/v1/router/configs", {{"X-Api-Key", "tsv_unknown"}, {"Authorization", "Bearer x.y.z"}}},
      {"/health/", {}},
      {"/Health", {}},
      {"/healthz", {}},
      {"/api/health", {}},
  };
  for (const auto& [target, headers] : cases) {
    SCOPED_TRACE(target);
    ExpectErrorAnswer(Fetch(gw.Port(), target, headers), http::status::unauthorized,
                      kUnauthenticated);
  }
  auto health = Fetch(gw.Port(), "/health");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(health.body(), "ok");
}

// One header value longer than 64 KiB, in a head well under the 1 MiB limit. Run against the
// binary: if it brings the process down, it must not take the test with it. Whether such a
// request is processed (and refused for its missing credentials) or refused as too large is
// the gateway's choice; going down is not.
TEST_F(GatewayBinaryTest, LongHeaderValueIsAnsweredAndTheGatewayKeepsServing) {
  GatewayProcess gw(UpstreamURL());
  ASSERT_TRUE(gw.WaitServing());
  const std::string head = "GET /v1/router/configs HTTP/1.1\r\nHost: client.example\r\n";
  for (size_t n : {64u * 1024, 100u * 1024, 512u * 1024}) {
    SCOPED_TRACE(::testing::Message() << "header value of " << n << " bytes");
    auto res =
        RawExchange(gw.Port(), head + "X-Filler: " + std::string(n, 'f') + "\r\n\r\n", nullptr);
    EXPECT_THAT(res.result_int(), ::testing::AnyOf(401, 431));
    ASSERT_TRUE(Listening(gw.Port()))
        << "the gateway went down: "
        << ::testing::PrintToString(
               (gw.Process().WaitExit(5s), gw.Process().Lines(Stream::Stderr)));
    EXPECT_EQ(Fetch(gw.Port(), "/health").result_int(), 200);
  }
}

// The same from the router's side: an answer head with one long value.
TEST_F(GatewayBinaryTest, RouterAnswerWithLongHeaderValueDoesNotTakeTheGatewayDown) {
  DelayedRouter router(0ms, {{"X-Filler", std::string(100 * 1024, 'f')}});
  GatewayProcess gw(router.URL());
  ASSERT_TRUE(gw.WaitServing());
  auto res =
      RawExchange(gw.Port(), "GET /health HTTP/1.1\r\nHost: client.example\r\n\r\n", nullptr);
  EXPECT_THAT(res.result_int(), ::testing::AnyOf(200, 502));
  ASSERT_TRUE(Listening(gw.Port()))
      << "the gateway went down: "
      << ::testing::PrintToString((gw.Process().WaitExit(5s), gw.Process().Lines(Stream::Stderr)));
}

// An address with an empty host listens on every interface, IPv4 included; the router still
// learns the client's address in its plain form. (Under the upstream path /echo the health
// check lands on the echo route.)
TEST_F(GatewayBinaryTest, EmptyHostListensOnAllInterfaces) {
  PortReservation other;
  const std::string addr = ":" + std::to_string(other.Port());
  GatewayProcess gw(UpstreamURL("/echo"), {{"GATEWAY_ADDR", "  " + addr + " "}});
  auto line = gw.Process().WaitForLine(
      Stream::Stderr, [](std::string_view l) { return l.find("gateway listening") != l.npos; },
      10s);
  ASSERT_TRUE(line);
  EXPECT_EQ(Get(ParseRecord(*line), "addr"), addr);
  ASSERT_TRUE(Eventually([&] { return Listening(other.Port()); }));

  auto res = Fetch(other.Port(), "/health");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  Echo echo = EchoOf(res);
  EXPECT_EQ(echo.target, "/echo/health");
  EXPECT_THAT(echo.Values("X-Forwarded-For"), ElementsAre("127.0.0.1"));
  EXPECT_THAT(echo.Values("X-Quorvex-App-Id"), ElementsAre(""));
}

TEST_F(GatewayBinaryTest, StopSignalWhileIdleExitsCleanlyWithoutARecord) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string upstream = "http://user:s3cret@127.0.0.1:" + std::to_string(upstream_->port);
    GatewayProcess gw(upstream);
    ASSERT_TRUE(gw.WaitServing());
    // A kept-alive connection that sits idle must not hold the stop up.
    Conn idle(gw.Port());
    EXPECT_EQ(idle.Do(Request(http::verb::get, "/health")).result_int(), 200);

    ASSERT_TRUE(gw.Process().Signal(sig));
    EXPECT_EQ(gw.Process().WaitExit(10s), ExitStatus::Code(0));
    EXPECT_TRUE(idle.PeerClosed());
    auto lines = gw.Process().Lines(Stream::Stderr);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    auto record = ParseRecord(lines[0]);
    EXPECT_EQ(Get(record, "msg"), "gateway listening");
    EXPECT_EQ(Get(record, "addr"), "127.0.0.1:" + std::to_string(gw.Port()));
    EXPECT_THAT(Get(record, "upstream"), HasSubstr("127.0.0.1:" + std::to_string(upstream_->port)));
    EXPECT_THAT(lines[0], Not(HasSubstr("s3cret")));
  }
}

// The soft open-file limit the gateway inherits is raised to the hard one before it listens,
// and the debug record beside "gateway listening" says which limit it runs with.
TEST_F(GatewayBinaryTest, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GT(mine.rlim_max, 512u) << "the hard limit leaves nothing to raise";
  const std::string hard =
      mine.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(mine.rlim_max);
  // An unlimited hard limit is more than the kernel lets a process open: fs.nr_open is the most.
  std::string most = hard;
  if (mine.rlim_max == RLIM_INFINITY) std::ifstream("/proc/sys/fs/nr_open") >> most;
  struct Case {
    const char* name;
    rlim_t soft;  // what the gateway inherits
  };
  const Case cases[] = {{"lowered soft limit", 256}, {"soft limit at the hard one", mine.rlim_max}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child inherits this process's limits; ours are put back once it has started.
    rlimit lowered = mine;
    lowered.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::optional<GatewayProcess> gw;
    gw.emplace(UpstreamURL(), Env{{"GATEWAY_LOG_LEVEL", "debug"}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_TRUE(gw->WaitListening());
    const auto records = gw->Records();
    const auto at = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return Get(r, "msg") == "open file limit"; });
    ASSERT_NE(at, records.end()) << ::testing::PrintToString(gw->Lines());
    EXPECT_EQ(Get(*at, "level"), "DEBUG");
    EXPECT_EQ(Get(*at, "limit"), most);
    EXPECT_EQ(Get(*at, "hard"), hard);
    EXPECT_EQ(Get(*at, "was"), c.soft == RLIM_INFINITY ? "unlimited" : std::to_string(c.soft));
    ASSERT_NE(at + 1, records.end());
    EXPECT_EQ(Get(*(at + 1), "msg"), "gateway listening");
    // And the running process has it, as the kernel reports.
    std::ifstream limits("/proc/" + std::to_string(gw->Process().Pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +" + most + " +.*"));
  }
}

TEST_F(GatewayBinaryTest, RequestInFlightAtTheSignalCompletes) {
  const std::vector<int> more_signals[] = {{}, {SIGTERM}, {SIGINT, SIGTERM}};
  for (const auto& extra : more_signals) {
    SCOPED_TRACE(::testing::Message() << extra.size() << " further signal(s)");
    DelayedRouter router(1500ms);
    GatewayProcess gw(router.URL());
    ASSERT_TRUE(gw.WaitServing());
    Conn conn(gw.Port());
    conn.Write(Request(http::verb::get, "/health"));
    ASSERT_TRUE(router.WaitForRequest(10s));

    ASSERT_TRUE(gw.Process().Signal(SIGTERM));
    // Once the listener is closed the stop is under way; signals from now on change nothing.
    EXPECT_TRUE(Eventually([&] { return !Listening(gw.Port()); }));
    for (int sig : extra) EXPECT_TRUE(gw.Process().Signal(sig));

    auto res = conn.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "ok");
    EXPECT_TRUE(conn.PeerClosed());
    EXPECT_EQ(gw.Process().WaitExit(20s), ExitStatus::Code(0));
    EXPECT_EQ(gw.Records().size(), 1u)
        << ::testing::PrintToString(gw.Process().Lines(Stream::Stderr));
  }
}

TEST_F(GatewayBinaryTest, OpenWebSocketDoesNotHoldUpTheStop) {
  DelayedRouter router(0ms);
  GatewayProcess gw(router.URL());
  ASSERT_TRUE(gw.WaitServing());
  Conn conn(gw.Port());
  websocket::stream<tcp::socket&> ws(conn.Socket());
  ws.handshake("client.example", "/health");
  ws.write(asio::buffer(std::string("ping")));
  beast::flat_buffer in;
  ws.read(in);
  EXPECT_EQ(beast::buffers_to_string(in.data()), "ping");

  ASSERT_TRUE(gw.Process().Signal(SIGTERM));
  // Far sooner than the 30 s grace: the stop does not wait for the tunnel.
  EXPECT_EQ(gw.Process().WaitExit(10s), ExitStatus::Code(0));
  EXPECT_EQ(gw.Records().size(), 1u)
      << ::testing::PrintToString(gw.Process().Lines(Stream::Stderr));
  boost::system::error_code ec;
  ws.read(in, ec);
  EXPECT_TRUE(ec) << "the tunnel outlived the gateway";
}

TEST_F(GatewayBinaryTest, RequestOutlastingTheGraceFailsTheStop) {
  DelayedRouter router(40s);
  GatewayProcess gw(router.URL());
  ASSERT_TRUE(gw.WaitServing());
  Conn conn(gw.Port());
  conn.Write(Request(http::verb::get, "/health"));
  ASSERT_TRUE(router.WaitForRequest(10s));

  ASSERT_TRUE(gw.Process().Signal(SIGTERM));
  EXPECT_EQ(gw.Process().WaitExit(45s), ExitStatus::Code(1));
  auto records = gw.Records();
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(gw.Process().Lines(Stream::Stderr));
  EXPECT_EQ(Get(records[1], "level"), "ERROR");
  EXPECT_EQ(Get(records[1], "msg"), "gateway stopped");
  EXPECT_EQ(Get(records[1], "error"), "context deadline exceeded");
}

}  // namespace
}  // namespace gateway
