// The REST client and the router socket over TLS to servers whose certificates come from an
// authority the test makes: trusted through the HTTP client's options, with and without a client
// certificate for a server that asks for one. The servers are standin_upstream processes, which
// answer /health and echo WebSocket messages on /ws.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvex/socket.hpp"
#include "testing/eventually.hpp"
#include "testing/process.hpp"
#include "testing/tls_certs.hpp"

namespace quorvex {
namespace {

using acceleration::HttpClient;
using acceleration::HttpClientOptions;
using tessivo::test::Upstream;

constexpr char kPassphrase[] = "open sesame";

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/quorvex-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = new std::string(dir);
    using tessivo::test::Issue;
    using tessivo::test::IssueClient;
    using tessivo::test::WritePem;
    const auto ca = Issue("Router Test CA", nullptr);
    const auto server = Issue("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
    const auto client = IssueClient("quorvex-client", ca);
    const auto stranger_ca = Issue("Stranger CA", nullptr);
    const auto stranger = IssueClient("stranger", stranger_ca);
    WritePem(Path("ca.pem"), ca, false);
    WritePem(Path("server.pem"), server, false);
    WritePem(Path("server.key"), server, true);
    WritePem(Path("client.pem"), client, false);
    WritePem(Path("client.key"), client, true);
    tessivo::test::WriteEncryptedKey(Path("client-encrypted.key"), client, kPassphrase);
    WritePem(Path("stranger-ca.pem"), stranger_ca, false);
    WritePem(Path("stranger.pem"), stranger, false);
    WritePem(Path("stranger.key"), stranger, true);
    std::filesystem::create_directory(Path("cadir"));
    tessivo::test::WriteHashed(Path("cadir"), ca);
    // The certificate with its key after it, in one file.
    std::ofstream(Path("client-and-key.pem"))
        << (std::ostringstream() << std::ifstream(Path("client.pem")).rdbuf()
                                 << std::ifstream(Path("client.key")).rdbuf())
               .str();

    tls_ = new Upstream(tessivo::test::StartUpstream(
        {"--tls-cert", Path("server.pem"), "--tls-key", Path("server.key")}));
    mutual_ = new Upstream(
        tessivo::test::StartUpstream({"--tls-cert", Path("server.pem"), "--tls-key",
                                      Path("server.key"), "--tls-client-ca", Path("ca.pem")}));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete mutual_;
    tls_ = mutual_ = nullptr;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string Url(const char* scheme, const Upstream& up, const char* path) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(up.port) + path;
  }

  static std::string* dir_;
  static Upstream* tls_;
  static Upstream* mutual_;
};

std::string* TlsTest::dir_ = nullptr;
Upstream* TlsTest::tls_ = nullptr;
Upstream* TlsTest::mutual_ = nullptr;

TEST_F(TlsTest, TheHttpClientsAuthoritiesAndClientCertificateServeRestRequestsAndTheSocket) {
  struct Case {
    const char* what;
    bool mutual;  // the server asks for a client certificate
    HttpClientOptions options;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the system's store only", false, {}, false},
      {"the test's authority as a file", false, {.CAFile = Path("ca.pem")}, true},
      {"the test's authority in a directory", false, {.CADir = Path("cadir")}, true},
      {"another authority only", false, {.CAFile = Path("stranger-ca.pem")}, false},
      {"no client certificate", true, {.CAFile = Path("ca.pem")}, false},
      {"a client certificate",
       true,
       {.CAFile = Path("ca.pem"), .CertFile = Path("client.pem"), .KeyFile = Path("client.key")},
       true},
      {"a client certificate with its key in the same file",
       true,
       {.CAFile = Path("ca.pem"), .CertFile = Path("client-and-key.pem")},
       true},
      {"a client certificate from another authority",
       true,
       {.CAFile = Path("ca.pem"),
        .CertFile = Path("stranger.pem"),
        .KeyFile = Path("stranger.key")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Upstream& server = c.mutual ? *mutual_ : *tls_;
    auto client = acceleration::NewHttpClient(c.options);
    ASSERT_TRUE(client.has_value()) << client.error().Message();

    auto rsp = (*client)->Do({.Method = "GET", .URL = Url("https", server, "/health")});
    if (c.ok) {
      ASSERT_TRUE(rsp.has_value()) << rsp.error().Message();
      EXPECT_EQ(rsp->StatusCode, 200);
      EXPECT_EQ(rsp->Header.Get("X-Tls-Client"), c.mutual ? "quorvex-client" : "");
    } else {
      EXPECT_FALSE(rsp.has_value());
    }

    auto socket = NewSocket(Url("wss", server, "/ws"), {}, *client, nullptr);
    auto opened = socket->Open({});
    if (!c.ok) {
      EXPECT_FALSE(opened.has_value());
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    Frame ping;
    ping.Set("type", "ping");
    ASSERT_TRUE(socket->Send(ping).has_value());
    auto echoed = socket->Read();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    ASSERT_TRUE(echoed->frame.has_value());
    EXPECT_EQ(echoed->frame->Type(), "ping");
  }
}

// Writers on several threads and a reader at once on one TLS connection: the callers' writes and
// the loop's reads take turns on the one TLS session. The echoing server writes each message back
// before it reads the next, so the writers fill the connection and wait for it; every message
// comes back whole, and each writer's in the order it sent them.
TEST_F(TlsTest, WritersOnSeveralThreadsAndTheReaderShareOneTlsConnection) {
  auto client = acceleration::NewHttpClient({.CAFile = Path("ca.pem")});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto socket = NewSocket(Url("wss", *tls_, "/ws"), {}, *client, nullptr);
  auto opened = socket->Open({});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();

  constexpr int kWriters = 3, kEach = 40;
  constexpr std::size_t kSize = 40 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::byte> message(kSize, static_cast<std::byte>('a' + w));
        std::memcpy(message.data(), &i, sizeof i);
        auto sent = socket->SendAudio(message);
        ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  for (int n = 0; n < kWriters * kEach; ++n) {
    auto echoed = socket->Read();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    ASSERT_EQ(echoed->bytes.size(), kSize);
    const auto mark = echoed->bytes.back();
    const int w = static_cast<int>(mark) - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters);
    for (std::size_t i = sizeof(int); i < kSize; ++i) ASSERT_EQ(echoed->bytes[i], mark) << i;
    int i = 0;
    std::memcpy(&i, echoed->bytes.data(), sizeof i);
    EXPECT_EQ(i, next[w]++);
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(socket->Close().has_value());
}

// Whether the thread `tid` of this process is asleep (waiting), from its /proc state.
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Over TLS too a writer that fills the connection waits, asleep, for the loop to report room: the
// echoing server writes each message back before it reads the next, so with nobody reading the
// echoes the connection fills up in both directions. Once the echoes are read, the writer goes on,
// and every message comes back whole and in order.
TEST_F(TlsTest, AWriterWaitsForAFullTlsConnectionUntilTheEchoesAreRead) {
  auto client = acceleration::NewHttpClient({.CAFile = Path("ca.pem")});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto socket = NewSocket(Url("wss", *tls_, "/ws"), {}, *client, nullptr);
  auto opened = socket->Open({});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();

  constexpr int kMessages = 200;             // 40 MiB in all, far more than the buffers hold
  constexpr std::size_t kSize = 200 * 1024;  // each echo within kMaxMessageSize
  std::atomic<pid_t> writer_tid{0};
  std::atomic<int> written{0};
  std::thread writer([&] {
    writer_tid = ::gettid();
    for (int i = 0; i < kMessages; ++i) {
      std::vector<std::byte> message(kSize, static_cast<std::byte>(i));
      auto sent = socket->SendAudio(message);
      ASSERT_TRUE(sent.has_value()) << sent.error().Message();
      ++written;
    }
  });
  const bool asleep = tessivo::test::Eventually(
      [&] { return written == kMessages || (writer_tid != 0 && Asleep(writer_tid)); });
  EXPECT_TRUE(asleep) << "the writer neither finished nor waited";
  EXPECT_LT(written, kMessages) << "every message went out with no echo read";
  for (int i = 0; i < kMessages; ++i) {
    auto echoed = socket->Read();
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Message();
    ASSERT_EQ(echoed->bytes.size(), kSize);
    EXPECT_EQ(echoed->bytes.front(), static_cast<std::byte>(i));
    EXPECT_EQ(echoed->bytes.back(), static_cast<std::byte>(i));
  }
  writer.join();
  EXPECT_TRUE(socket->Close().has_value());
}

// Whose certificate is refused shows in the error: verification for the server's, the server's
// refusal for a missing client certificate.
TEST_F(TlsTest, AnUntrustedServerFailsVerification) {
  auto client = std::make_shared<HttpClient>();
  auto rsp = client->Do({.Method = "GET", .URL = Url("https", *tls_, "/health")});
  ASSERT_FALSE(rsp.has_value());
  EXPECT_NE(rsp.error().Message().find("certificate"), std::string::npos) << rsp.error().Message();

  auto socket = NewSocket(Url("wss", *tls_, "/ws"), {}, client, nullptr);
  auto opened = socket->Open({});
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().Message().find("certificate verify failed"), std::string::npos)
      << opened.error().Message();
}

TEST_F(TlsTest, AClientWhoseFilesFailedTheirCheckDialsNothing) {
  auto client = std::make_shared<HttpClient>(HttpClientOptions{.CAFile = Path("none.pem")});
  auto socket = NewSocket(Url("wss", *tls_, "/ws"), {}, client, nullptr);
  auto opened = socket->Open({});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), "quorvex: dialling " + Url("wss", *tls_, "/ws") +
                                          ": tls: CA file \"" + Path("none.pem") +
                                          "\": No such file or directory");
}

// An encrypted client key fails with a clear error and is never decrypted with a pass phrase
// asked for on the terminal: neither when the client is made, nor when the file has become
// encrypted after that check. Each case runs in a child without a terminal whose input holds the
// pass phrase, so that a prompt shows as a client that works instead of a test that waits.
TEST_F(TlsTest, AnEncryptedClientKeyFailsWithoutAskingForItsPassphrase) {
  const std::string encrypted =
      "tls: client key \"" + Path("encrypted.key") + "\" is encrypted; give an unencrypted key";
  // A client checked with the plain key, whose file is then replaced by the encrypted one.
  auto changed = [] {
    std::filesystem::copy_file(Path("client.key"), Path("encrypted.key"),
                               std::filesystem::copy_options::overwrite_existing);
    auto client = acceleration::NewHttpClient({.CAFile = Path("ca.pem"),
                                               .CertFile = Path("client.pem"),
                                               .KeyFile = Path("encrypted.key")});
    std::filesystem::copy_file(Path("client-encrypted.key"), Path("encrypted.key"),
                               std::filesystem::copy_options::overwrite_existing);
    return client;
  };
  const struct {
    const char* what;
    std::function<std::string()> run;  // the error, or "ok"
    std::string error;                 // empty: any error
  } cases[] = {
      {"making the client",
       [] {
         std::filesystem::copy_file(Path("client-encrypted.key"), Path("encrypted.key"),
                                    std::filesystem::copy_options::overwrite_existing);
         auto client = acceleration::NewHttpClient({.CAFile = Path("ca.pem"),
                                                    .CertFile = Path("client.pem"),
                                                    .KeyFile = Path("encrypted.key")});
         return client ? std::string("ok") : client.error().Message();
       },
       encrypted},
      {"a REST request after the check",
       [&] {
         auto client = changed();
         if (!client) return "made: " + client.error().Message();
         auto rsp = (*client)->Do({.Method = "GET", .URL = Url("https", *mutual_, "/health")});
         return rsp ? std::string("ok") : rsp.error().Message();
       },
       ""},
      {"the socket after the check",
       [&] {
         auto client = changed();
         if (!client) return "made: " + client.error().Message();
         auto opened = NewSocket(Url("wss", *mutual_, "/ws"), {}, *client, nullptr)->Open({});
         return opened ? std::string("ok") : opened.error().Message();
       },
       "quorvex: dialling " + Url("wss", *mutual_, "/ws") + ": " + encrypted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = tessivo::test::RunWithoutTerminal(c.run, std::string(kPassphrase) + "\n",
                                                       std::chrono::seconds(20));
    ASSERT_TRUE(got.has_value()) << "the child did not answer";
    EXPECT_FALSE(got->starts_with("made: ")) << *got;
    EXPECT_NE(*got, "ok");
    if (!c.error.empty()) {
      EXPECT_EQ(*got, c.error);
    }
  }
}

// TLS connections are kept alive too: the server numbers each one it accepts.
TEST_F(TlsTest, ARunOfRequestsGoesOverOneTlsConnection) {
  HttpClient client({.CAFile = Path("ca.pem")});
  std::vector<std::string> numbers;
  for (int i = 0; i < 3; ++i) {
    auto rsp = client.Do({.Method = "GET", .URL = Url("https", *tls_, "/health")});
    ASSERT_TRUE(rsp.has_value()) << rsp.error().Message();
    numbers.push_back(rsp->Header.Get("X-Tls-Connection"));
  }
  ASSERT_FALSE(numbers[0].empty());
  EXPECT_EQ(numbers, std::vector<std::string>(3, numbers[0]));
}

}  // namespace
}  // namespace quorvex
