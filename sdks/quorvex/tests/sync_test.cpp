// Configuration sync against the stand-in router over loopback, and against a canned server
// for the answers the stand-in never gives.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quorvex/client.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/socket_server.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using tessivo::test::StandinRouter;
using tessivo::test::Stream;

const std::string kKey = "qk_sync_test";
const std::string kSecret = "sync-test-secret";

// Answers every request with what `answer` makes of its request line ("POST /v1/...") and
// closes the connection.
class CannedServer {
 public:
  explicit CannedServer(std::function<std::string(const std::string&)> answer)
      : server_([answer = std::move(answer)](boost::asio::ip::tcp::socket& socket) {
          Answer(socket.native_handle(), answer);
        }) {}
  std::string URL() const { return server_.URL(); }

 private:
  static void Answer(int c, const std::function<std::string(const std::string&)>& answer) {
    std::string request;
    char buf[8192];
    // The head, then as much body as Content-Length says.
    size_t need = std::string::npos;
    while (need == std::string::npos || request.size() < need) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
      const size_t end = request.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        const size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
        need = end + 4 + length;
      }
    }
    const std::string out = answer(request.substr(0, request.find("\r\n")));
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  tessivo::test::SocketServer server_;
};

std::string HTTPAnswer(const std::string& status, const std::string& type,
                       const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    router_ = new StandinRouter(tessivo::test::StartStandinRouter(
        {"--log-connections", "--key", kKey, "--secret", kSecret}));
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }
  void SetUp() override {
    for (const char* v : {"QUORVEX_ACCELERATION_URL", "QUORVEX_ACCELERATION_CUSTOMER_ID",
                          "QUORVEX_API_KEY", "QUORVEX_API_SECRET"}) {
      ::unsetenv(v);
    }
    dir = fs::temp_directory_path() /
          ("quorvex-sync-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  // A local client of its own customer, so that each test sees only its own configurations.
  Client Local() const {
    return NewClient({.URL = router_->URL("/"), .CustomerID = dir.filename().string()}).value();
  }
  // The requests the router logged with this method since line `from`, once `want` of them
  // are in or a few seconds have passed: a line may reach us after the answer it logs.
  static int Count(const std::string& method, size_t from, int want) {
    int n = 0;
    for (int tries = 0; tries < 500; ++tries) {
      const auto lines = router_->process->Lines(Stream::Stderr);
      n = 0;
      for (size_t i = from; i < lines.size(); ++i)
        n += lines[i].starts_with("method=" + method + " ");
      if (n >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }
  static size_t LogSize() { return router_->process->Lines(Stream::Stderr).size(); }

  fs::path dir;
  static StandinRouter* router_;
};

StandinRouter* SyncTest::router_ = nullptr;

TEST_F(SyncTest, ASecondRunUpdatesWhatTheFirstCreated) {
  Write("b.yaml", "name: ' fast '\nstt:\n  diarize: true\n  languages: [en, de]\n");
  Write("a.YML", "{}\n");
  Write("notes.txt", "not a config");
  fs::create_directories(dir / "c.yaml");
  const Client client = Local();

  const size_t before = LogSize();
  auto first = client.SyncRouters({}, dir.string());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Name, "a");  // named after its file, in byte order of the paths
  EXPECT_FALSE((*first)[0].Stt.has_value());
  EXPECT_EQ((*first)[1].Name, "fast");
  EXPECT_EQ((*first)[1].Stt->Diarize, true);
  EXPECT_EQ((*first)[1].Stt->Languages, (std::vector<std::string>{"en", "de"}));
  EXPECT_FALSE((*first)[1].Stt->Interim.has_value());
  EXPECT_EQ(Count("POST", before, 2), 2);

  const size_t middle = LogSize();
  auto second = client.SyncRouters({}, dir.string());
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ((*second)[0].Id, (*first)[0].Id);
  EXPECT_EQ((*second)[1].Id, (*first)[1].Id);
  EXPECT_EQ(Count("PUT", middle, 2), 2);
  EXPECT_EQ(Count("GET", middle, 2), 2);   // one list per configuration
  EXPECT_EQ(Count("POST", middle, 0), 0);  // logged before the updates if at all

  // The authenticated way reaches the same router with a token per request.
  auto keyed = NewClient({.URL = router_->URL(), .APIKey = kKey, .APISecret = kSecret}).value();
  auto stored = keyed.DefineRouter({}, {.Name = "keyed"});
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  auto refused = NewClient({.URL = router_->URL(), .APIKey = kKey, .APISecret = "wrong"})
                     .value()
                     .DefineRouter({}, {.Name = "keyed"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Message().starts_with("quorvex: ")) << refused.error().Message();
}

// A sync is one run of requests over a kept-alive connection (two should the router close one),
// not a connection per request: the router logs each connection it accepts.
TEST_F(SyncTest, ASyncOfTenFilesGoesOverOneOrTwoConnections) {
  for (int i = 0; i < 10; ++i) {
    Write("r" + std::to_string(i) + ".yaml", "name: r" + std::to_string(i) + "\n");
  }
  const Client client = Local();
  const size_t before = LogSize();
  auto synced = client.SyncRouters({}, dir.string());
  ASSERT_TRUE(synced.has_value()) << synced.error().Message();
  ASSERT_EQ(synced->size(), 10u);
  // Each connection is logged before its first request.
  ASSERT_EQ(Count("POST", before, 10), 10);
  ASSERT_EQ(Count("GET", before, 10), 10);
  const auto lines = router_->process->Lines(Stream::Stderr);
  const auto connections = std::count(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                      lines.end(), "connection accepted");
  EXPECT_GE(connections, 1);
  EXPECT_LE(connections, 2);
}

TEST_F(SyncTest, FailuresNameTheirFile) {
  const Client client = Local();
  const std::string missing = (dir / "missing").string();
  EXPECT_TRUE(client.SyncRouters({}, missing)
                  .error()
                  .Message()
                  .starts_with("quorvex: reading " + missing + ": "));
  Write("config.json", "{}");
  EXPECT_EQ(client.SyncRouters({}, dir.string()).error().Message(),
            "quorvex: " + dir.string() + " holds no .yaml router configs");

  const struct {
    const char* content;
    std::string want;  // the message begins with "quorvex: PATH" and then this
  } cases[] = {
      {"stt: [unclosed\n", " is not valid YAML: "},
      {"", " describes no config"},
      {"# nothing\n", " describes no config"},
      {"stt:\n  diarise: true\n", ": stt: "},
      {"sts:\n  text: true\n", ": json: unknown field \"sts\""},
      {"name: 42\n", ": json: cannot decode number"},
      {"stt:\n  diarize: \"true\"\n", ": stt: "},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = Write("x.yaml", c.content);
    auto r = client.SyncRouters({}, dir.string());
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_TRUE(r.error().Message().starts_with("quorvex: " + path + c.want))
        << r.error().Message();
  }

  // A name of white space only is refused before anything is sent.
  fs::remove_all(dir);
  fs::create_directories(dir);
  Write("blank.yaml", "name: '   '\n");
  const size_t before = LogSize();
  EXPECT_EQ(client.SyncRouters({}, dir.string()).error().Message(),
            "quorvex: a router config needs a name");
  EXPECT_EQ(LogSize(), before);

  // The second of three files is invalid: the first is stored, the third never read.
  fs::remove_all(dir);
  fs::create_directories(dir);
  Write("1.yaml", "name: '42'\n");
  const std::string second = Write("2.yaml", "tts: {voice: 7}\n");
  Write("3.yaml", "stt: {diarize: true}\n");
  auto r = client.SyncRouters({}, dir.string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("quorvex: " + second + ": ")) << r.error().Message();
  auto api = client.backend().Client().value();
  auto list = api->ListRouterConfigsWithResponse({}).value();
  ASSERT_TRUE(list.JSON200.has_value());
  ASSERT_EQ(list.JSON200->size(), 1u);
  EXPECT_EQ((*list.JSON200)[0].Name, "42");
}

TEST_F(SyncTest, AnswersWithoutAConfigurationAreRefusals) {
  const struct {
    std::string list, create, want;
  } cases[] = {
      {HTTPAnswer("200 OK", "application/json", "[]"),
       HTTPAnswer("400 Bad Request", "application/json", R"({"error":"bad providers"})"),
       "quorvex: bad providers"},
      {HTTPAnswer("200 OK", "application/json", "[]"),
       HTTPAnswer("403 Forbidden", "application/json", R"({"error":"not yours"})"),
       "quorvex: the router answered 403 Forbidden"},
      {HTTPAnswer("200 OK", "application/json", "[]"),
       HTTPAnswer("409 Conflict", "application/json", R"({"error":"taken"})"),
       "quorvex: the router answered 409 Conflict"},
      {HTTPAnswer("200 OK", "text/plain", "fine"), "", "quorvex: the router answered 200 OK"},
      {HTTPAnswer("401 Unauthorized", "application/json", R"({"error":"who are you"})"), "",
       "quorvex: who are you"},
      {HTTPAnswer("200 OK", "application/json", "[{\"name\": "), "",
       "quorvex: listing router configs: "},
  };
  for (const auto& c : cases) {
    CannedServer server(
        [&](const std::string& line) { return line.starts_with("GET ") ? c.list : c.create; });
    auto client = NewClient({.URL = server.URL(), .CustomerID = "c1"}).value();
    auto r = client.DefineRouter({}, {.Name = "fast"});
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }

  // An update answered 404 reports the router's text; two configurations of one name: the first.
  std::atomic<int> puts{0};
  std::string put_line;
  CannedServer server([&](const std::string& line) {
    if (line.starts_with("GET ")) {
      return HTTPAnswer(
          "200 OK", "application/json",
          R"([{"id":"rc_1","name":"Fast"},{"id":"rc_2","name":"fast"},{"id":"rc_3","name":"fast"}])");
    }
    ++puts;
    put_line = line;
    return HTTPAnswer("404 Not Found", "application/json", R"({"error":"gone meanwhile"})");
  });
  auto client = NewClient({.URL = server.URL(), .CustomerID = "c1"}).value();
  auto r = client.DefineRouter({}, {.Name = "fast"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "quorvex: gone meanwhile");
  EXPECT_EQ(puts.load(), 1);
  EXPECT_TRUE(put_line.starts_with("PUT /v1/router/configs/rc_2 ")) << put_line;
}

}  // namespace
}  // namespace quorvex
