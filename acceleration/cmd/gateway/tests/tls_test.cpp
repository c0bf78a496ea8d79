// The gateway in front of a router that speaks TLS: standin_upstream processes on loopback whose
// certificates come from an authority the test makes, the pipeline in-process before them, and
// the gateway binary for its settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "testing/gateway.hpp"
#include "testing/process.hpp"
#include "testing/tls_certs.hpp"
#include "tls.hpp"

namespace gateway {
namespace {

namespace websocket = beast::websocket;
using namespace harness;
using tessivo::test::Env;
using tessivo::test::ExitStatus;
using tessivo::test::GatewayProcess;
using tessivo::test::Stream;
using tessivo::test::Upstream;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------------
// Certificates made for the test

using tessivo::test::Issue;
using tessivo::test::Issued;
using tessivo::test::WritePem;

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before a gateway process is started on its path. An existing file is replaced.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// ---------------------------------------------------------------------------------------------
// Two TLS routers: one whose certificate names localhost and 127.0.0.1, one whose certificate
// (from the same authority) names only router.example.

class TlsUpstreamTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test: the certificates and both router processes are shared
  // by all its tests, so a test must not stop or alter them. The order matters: directory,
  // certificates, files, then the routers, which are given only the paths.
  static void SetUpTestSuite() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's
    // in place.
    char dir[] = "/tmp/gateway-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = new std::string(dir);
    const Issued ca = Issue("Router Test CA", nullptr);
    const Issued router = Issue("localhost", &ca, "DNS:localhost,IP:127.0.0.1");
    const Issued misnamed = Issue("router.example", &ca, "DNS:router.example");
    WritePem(Path("ca.pem"), ca, false);
    WritePem(Path("router.pem"), router, false);
    WritePem(Path("router.key"), router, true);
    WritePem(Path("misnamed.pem"), misnamed, false);
    WritePem(Path("misnamed.key"), misnamed, true);
    router_ = new Upstream(tessivo::test::StartUpstream(
        {"--tls-cert", Path("router.pem"), "--tls-key", Path("router.key")}));
    misnamed_ = new Upstream(tessivo::test::StartUpstream(
        {"--tls-cert", Path("misnamed.pem"), "--tls-key", Path("misnamed.key")}));
  }
  // Also runs after a set-up that stopped half way: deleting a null pointer does nothing, and the
  // directory is removed only if it was made. The routers go before the files they were started
  // with.
  static void TearDownTestSuite() {
    delete router_;
    delete misnamed_;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    // With the pointers null again, a repeated run of the suite whose set-up fails early does not
    // delete the old objects a second time.
    router_ = misnamed_ = nullptr;
    dir_ = nullptr;
  }

  // Dereferences dir_, so it may be called only between set-up and tear-down.
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }

  static std::string Https(const std::string& host, const Upstream& up) {
    return "https://" + host + ":" + std::to_string(up.port);
  }

  // The proxy's TLS settings: trusting the test's authority, or only the system's store.
  static ProxyOptions Trusting(bool test_ca) {
    ProxyOptions options;
    auto tls = NewUpstreamTls(test_ca ? Path("ca.pem") : "");
    // A failure is recorded but does not end the function, which has a value to return; the check
    // below then leaves options.tls at its default instead of reading a missing value. The error
    // is evaluated only when the check fails.
    EXPECT_TRUE(tls.has_value()) << tls.error().Message();
    if (tls) options.tls = *tls;
    return options;
  }

  // Static because the set-up is static and each test gets a fixture object of its own.
  static std::string* dir_;
  static Upstream* router_;
  static Upstream* misnamed_;
};
std::string* TlsUpstreamTest::dir_ = nullptr;
Upstream* TlsUpstreamTest::router_ = nullptr;
Upstream* TlsUpstreamTest::misnamed_ = nullptr;

// One row sets exactly one of sni and error; a null error selects the checks for a request that
// got through, and sni is then compared, so it must not be null there.
struct TrustCase {
  const char* name;
  const char* host;  // in the upstream URL
  bool misnamed;     // the router whose certificate names only router.example
  bool test_ca;      // GATEWAY_UPSTREAM_CA_FILE names the test's authority
  // 200 with the SNI the router saw, or 502 with this in the record's error.
  const char* sni;
  const char* error;
};

// Each row gets a gateway of its own, so no router connection and no log record of one row can be
// mistaken for another's.
TEST_F(TlsUpstreamTest, RouterIsReachedOnlyWithATrustedCertificateForItsName) {
  const TrustCase cases[] = {
      {"trusted, by name", "localhost", false, true, "localhost", nullptr},
      {"trusted, by address: checked as an address, no SNI", "127.0.0.1", false, true, "", nullptr},
      {"authority unknown to the system's store", "localhost", false, false, nullptr,
       "certificate verify failed: unable to get local issuer certificate"},
      {"name not in the certificate", "localhost", true, true, nullptr,
       "certificate verify failed: hostname mismatch"},
      {"address not in the certificate", "127.0.0.1", true, true, nullptr,
       "certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Upstream& up = c.misnamed ? *misnamed_ : *router_;
    InProcessGateway gw(Https(c.host, up) + "/base", Accepting(), Unlimited(), Trusting(c.test_ca));
    const auto res = Fetch(gw.Port(), "/v1/recognize?x=1");
    if (c.error == nullptr) {
      EXPECT_EQ(res.result(), http::status::ok);
      EXPECT_EQ(EchoOf(res).target, "/base/v1/recognize?x=1");
      // By address the row expects "". Beast gives an empty string for an absent field too, so
      // this holds whether the router sends the header empty or leaves it out.
      EXPECT_EQ(res["X-Tls-Sni"], c.sni);
      EXPECT_TRUE(gw.Records().empty());
      continue;
    }
    ExpectErrorAnswer(res, http::status::bad_gateway, kUnavailable);
    const auto records = gw.Records();
    // Fatal, because records[0] is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Get(records[0], "msg"), "could not reach the router");
    // The whole text is compared, so the host, the port and the verification reason must all be
    // there, as in "tls handshake with localhost:8443: certificate verify failed: hostname
    // mismatch".
    EXPECT_EQ(Get(records[0], "error"), "tls handshake with " + std::string(c.host) + ":" +
                                            std::to_string(up.port) + ": " + c.error);
  }
}

struct BadPeerCase {
  const char* name;
  std::string answer;  // what the peer writes once the handshake's first bytes came; none: nothing
  const char* error;   // after "tls handshake with 127.0.0.1:PORT: "
};

TEST_F(TlsUpstreamTest, PeerThatCannotShakeHandsGets502WithTheReason) {
  const BadPeerCase cases[] = {
      {"a router that never answers: the connect time-out covers the handshake", "", "i/o timeout"},
      {"a plain HTTP server", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to the row c, which outlives peer: both belong to the same turn of the
    // loop and peer is made later.
    ScriptedRouter peer([&](tcp::socket& socket) {
      char first[1];
      boost::system::error_code ec;
      // The client speaks first in TLS, so one byte read shows that the TCP connection stands and
      // the handshake has begun.
      socket.read_some(asio::buffer(first), ec);
      if (!c.answer.empty()) {
        // The gateway's TLS side takes the first five bytes, "HTTP/", for a record header; the two
        // bytes where the version belongs are "TT", hence the expected "wrong version number".
        Send(socket, c.answer);
        return;
      }
      while (!ec) socket.read_some(asio::buffer(first), ec);  // until the gateway gives up
    });
    ProxyOptions options = Trusting(true);
    // Keeps the silent row short. The TCP connect succeeds at once on loopback, so this limit can
    // run out only if it also spans the handshake.
    options.connect_timeout = 300ms;
    InProcessGateway gw("https://127.0.0.1:" + std::to_string(peer.Port()), Accepting(),
                        Unlimited(), options);
    ExpectErrorAnswer(Fetch(gw.Port(), "/x"), http::status::bad_gateway, kUnavailable);
    const auto records = gw.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Get(records[0], "error"),
              "tls handshake with 127.0.0.1:" + std::to_string(peer.Port()) + ": " + c.error);
    // A failed handshake must not leave its socket open. The peer may notice the close a little
    // after the client has its answer, so this is polled.
    EXPECT_TRUE(Eventually([&] { return peer.Closed() == peer.Accepted(); }));
  }
}

// Byte i of the stand-in's /bytes answers.
bool IsBytePattern(const std::string& body) {
  // The letters repeat every 26 bytes: byte 0 is 'a', byte 25 'z', byte 26 'a' again. A cut-off or
  // empty body passes too, so the caller checks the length separately.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != static_cast<char>('a' + i % 26)) return false;
  }
  return true;
}

TEST_F(TlsUpstreamTest, BodiesCrossWholeAndOneTlsConnectionServesRequestAfterRequest) {
  InProcessGateway gw(Https("localhost", *router_), Accepting(), Unlimited(), Trusting(true));
  Conn conn(gw.Port());              // one client connection: one event loop, one pool
  std::vector<std::string> carried;  // the router's TLS connection behind each answer

  // Both sizes are far above the 16384 bytes one TLS record can carry: 5000000 bytes need at least
  // 306 records, so the body has to be put together from many.
  const struct {
    const char* target;
    size_t bytes;
    bool chunked;
  } downloads[] = {{"/bytes?n=5000000", 5000000, false},
                   {"/bytes?n=300001&chunked=1", 300001, true}};
  for (const auto& d : downloads) {
    SCOPED_TRACE(d.target);
    const auto res = conn.Do(Request(http::verb::get, d.target));
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.chunked(), d.chunked);
    EXPECT_EQ(res.body().size(), d.bytes);
    EXPECT_TRUE(IsBytePattern(res.body()));
    // Copied into a string, since the header's text belongs to res, which ends with this turn of
    // the loop.
    carried.emplace_back(res["X-Tls-Connection"]);
  }

  // 3145735 bytes: 192 full records of 16384 bytes and 7 more, so the end does not fall on a
  // record boundary.
  std::string upload(3 * 1024 * 1024 + 7, '\0');
  // Gives 0, 31, 62 and so on up to 248, then 28, repeating only after 251 bytes. That period fits
  // no power-of-two buffer size, and the values include zero and bytes above 127.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 31 % 251);
  // With a length, and chunked: each chunk goes to the router as its size, its bytes and its
  // line end gathered into TLS records, which must lose none of them.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked upload" : "upload with a length");
    auto req = Request(http::verb::post, "/echo", {}, upload);
    // Beast drops the Content-Length along with this, so the end of the body is known from the
    // chunks alone.
    if (chunked) req.chunked(true);
    const auto res = conn.Do(req);
    const Echo echo = EchoOf(res);
    EXPECT_EQ(echo.body_bytes, upload.size());
    // The length shows lost or added bytes; the hash also shows changed or reordered ones.
    EXPECT_EQ(echo.body_sha256, Sha256Hex(upload));
    carried.emplace_back(res["X-Tls-Connection"]);
  }

  // Without this, four answers lacking the header would compare equal below and prove nothing.
  ASSERT_FALSE(carried[0].empty());
  EXPECT_THAT(carried, ::testing::Each(carried[0]));
  EXPECT_TRUE(gw.Records().empty());
}

// A new router connection resumes the session of an earlier one instead of a full handshake.
TEST_F(TlsUpstreamTest, ANewRouterConnectionResumesAnEarlierSession) {
  ProxyOptions options = Trusting(true);
  // The pause below is six times this, which leaves room for a slow machine.
  options.idle_conn_timeout = std::chrono::milliseconds(100);
  InProcessGateway gw(Https("localhost", *router_), Accepting(), Unlimited(), options);
  Conn conn(gw.Port());
  const auto first = conn.Do(Request(http::verb::get, "/health"));
  ASSERT_EQ(first.result(), http::status::ok);
  // This gateway has just been made and has no earlier session to offer.
  EXPECT_EQ(first["X-Tls-Resumed"], "0");
  // Past the idle time-out the first connection is gone: the next request makes another.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto second = conn.Do(Request(http::verb::get, "/health"));
  ASSERT_EQ(second.result(), http::status::ok);
  // Fatal, because a reused connection would say nothing about resumption. The client connection
  // stays the same throughout; only the router's side is new.
  ASSERT_NE(second["X-Tls-Connection"], first["X-Tls-Connection"]);
  EXPECT_EQ(second["X-Tls-Resumed"], "1");
  EXPECT_TRUE(gw.Records().empty());
}

TEST_F(TlsUpstreamTest, WebSocketIsTunnelledOverTheTlsConnection) {
  InProcessGateway gw(Https("localhost", *router_), Accepting(), Unlimited(), Trusting(true));
  Conn conn(gw.Port());
  // Only refers to the socket conn owns, so conn must outlive it; being declared first, it does.
  websocket::stream<tcp::socket&> ws(conn.Socket());
  websocket::response_type handshake;
  ws.handshake(handshake, "client.example", "/ws");
  EXPECT_EQ(handshake.result(), http::status::switching_protocols);
  EXPECT_EQ(handshake["X-Tls-Sni"], "localhost");

  std::string large(300 * 1024, '\0');
  // Runs through 57 characters from 'A' to 'y'. At 307200 bytes the message is past the 65535 that
  // a 16-bit WebSocket length can express, so the longest length form is used.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + (i * 7) % 57);
  const std::pair<bool, std::string> messages[] = {{true, "hello"}, {false, large}};
  for (const auto& [text, payload] : messages) {
    SCOPED_TRACE(payload.size());
    // Sets the type of the messages written after it, so it comes before the write; got_text()
    // below shows whether the type survived the way there and back.
    ws.text(text);
    ws.write(asio::buffer(payload));
    // New for each message, since a read appends to what the buffer already holds.
    beast::flat_buffer in;
    ws.read(in);
    EXPECT_EQ(ws.got_text(), text);
    EXPECT_EQ(beast::buffers_to_string(in.data()), payload);
  }
  ws.close(websocket::close_code::normal);  // waits for the router's close frame
}

// ---------------------------------------------------------------------------------------------
// The binary: GATEWAY_UPSTREAM_CA_FILE

TEST_F(TlsUpstreamTest, BinaryTrustsTheAuthoritiesOfItsCaFile) {
  // Here the authority reaches the gateway through its environment, as in real use, and not
  // through NewUpstreamTls called by the test.
  GatewayProcess gw(Https("localhost", *router_), {{"GATEWAY_UPSTREAM_CA_FILE", Path("ca.pem")}});
  ASSERT_TRUE(gw.WaitServing());
  const auto res = Fetch(gw.Port(), "/health");
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(res["X-Tls-Sni"], "localhost");
}

// error is the beginning of the record's error, not all of it: the row for a broken block ends
// where the parser's own reason follows.
struct CaFileCase {
  const char* name;
  std::string path;
  std::string error;
};

TEST_F(TlsUpstreamTest, UnusableCaFileStopsTheBinaryAtStartUp) {
  WriteText(Path("empty.pem"), "");
  WriteText(Path("text.pem"), "not a certificate\n");
  // The markers are well formed and the content is valid base64, but its three bytes are no
  // certificate. That separates "malformed certificate" from "no certificate in", which the two
  // files above lead to.
  WriteText(Path("broken.pem"), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const CaFileCase cases[] = {
      {"missing", Path("missing.pem"),
       "GATEWAY_UPSTREAM_CA_FILE: open " + Path("missing.pem") + ": No such file or directory"},
      {"a directory", *dir_, "GATEWAY_UPSTREAM_CA_FILE: " + *dir_ + " is a directory"},
      {"empty", Path("empty.pem"),
       "GATEWAY_UPSTREAM_CA_FILE: no certificate in " + Path("empty.pem")},
      {"text without a certificate", Path("text.pem"),
       "GATEWAY_UPSTREAM_CA_FILE: no certificate in " + Path("text.pem")},
      {"a certificate block that does not parse", Path("broken.pem"),
       "GATEWAY_UPSTREAM_CA_FILE: " + Path("broken.pem") + ": malformed certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(Https("localhost", *router_), {{"GATEWAY_UPSTREAM_CA_FILE", c.path}});
    // No request is sent: the setting has to be refused at start-up, not when the router is first
    // needed.
    EXPECT_EQ(gw.Process().WaitExit(10s), ExitStatus::Code(1));
    const auto records = gw.Records();
    // Fatal, as records[0] follows; on failure all the process's output is printed to show what it
    // did instead.
    ASSERT_EQ(records.size(), 1u) << ::testing::PrintToString(gw.Lines());
    EXPECT_EQ(Get(records[0], "msg"), "gateway stopped");
    EXPECT_THAT(Get(records[0], "error"), ::testing::StartsWith(c.error));
    EXPECT_FALSE(Listening(gw.Port()));
  }
}

}  // namespace
}  // namespace gateway
