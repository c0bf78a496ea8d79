// Hostile clients against the gateway over real sockets: smuggled requests, hop-by-hop tricks,
// forged identities, oversized and slow heads, forged tokens. The router behind it is a verbose
// standin_upstream, so a test can tell what reached it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "head.hpp"
#include "lookup.hpp"
#include "tessivo/crypto.hpp"
#include "tessivo/encoding.hpp"
#include "testing/gateway.hpp"
#include "testing/pg.hpp"
#include "testing/process.hpp"

namespace gateway {
namespace {

using namespace harness;
using tessivo::test::IssueKey;
using tessivo::test::Key;
using tessivo::test::Stream;
using ::testing::ElementsAre;

// An HTTP date, as in "Tue, 15 Dec 2026 10:28:53 GMT".
const auto kHttpDate = ::testing::MatchesRegex(
    "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");

// ---------------------------------------------------------------------------------------------
// Raw exchanges

struct RawResult {
  std::optional<StringResponse> answer;  // the first answer, if one came
  bool closed = false;                   // the gateway closed the connection after it (or instead)
};

// Whether the peer has closed: EOF or a reset within `wait`. Reads the socket itself, so that a
// connection that is merely idle is not taken for a closed one.
bool ClosedWithin(Conn& conn, std::chrono::milliseconds wait) {
  if (conn.Buffer().size() > 0) return false;
  const int fd = conn.Socket().native_handle();
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Sends `bytes` on a new connection (from a thread of its own: the gateway may stop reading)
// and reads the first answer, if any; after an answer, waits up to `close_wait` for the close.
RawResult Send(unsigned short port, const std::string& bytes,
               std::chrono::milliseconds close_wait = 5s) {
  Conn conn(port, 30s);
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(conn.Socket(), asio::buffer(bytes), ec);
  });
  RawResult r;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(conn.Socket(), conn.Buffer(), p, ec);
  if (!ec) {
    r.answer = p.release();
    r.closed = close_wait.count() > 0 && ClosedWithin(conn, close_wait);
  } else {
    r.closed = ec == http::error::end_of_stream || ec == asio::error::eof ||
               ec == asio::error::connection_reset || ec == http::error::partial_message;
  }
  ::shutdown(conn.Socket().native_handle(), SHUT_RDWR);
  writer.join();
  return r;
}

// The pipeline in-process in front of one verbose standin_upstream, whose log names every
// request it answered ("METHOD TARGET -> STATUS").
class AttackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    upstream_ = new tessivo::test::Upstream(tessivo::test::StartUpstream({"--verbose"}));
  }
  static void TearDownTestSuite() {
    delete upstream_;
    upstream_ = nullptr;
  }
  static std::string UpstreamURL() { return upstream_->URL(); }

  // Whether the router has answered a request whose target contains `needle`. Call after
  // Settle, so that the log has caught up with everything sent before.
  static bool RouterSaw(std::string_view needle) {
    for (const auto& line : upstream_->process->Lines(Stream::Stderr)) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Sends a request of its own through `port` and waits until the router has logged it, by
  // which time whatever reached the router well before has been logged too.
  static void Settle(unsigned short port) {
    static std::atomic<int> n{0};
    const std::string marker = "/settled-" + std::to_string(n++);
    ASSERT_EQ(Fetch(port, marker).result_int(), 200);
    ASSERT_TRUE(Eventually([&] { return RouterSaw(marker); }));
  }

  static tessivo::test::Upstream* upstream_;
};
tessivo::test::Upstream* AttackTest::upstream_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Request smuggling

// A complete request hidden where a body might be; it must never reach the router.
const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: client.example\r\n\r\n";
const std::string kFront = "POST /front HTTP/1.1\r\nHost: client.example\r\n";
// A chunked body that ends at once, followed by the hidden request.
const std::string kChunkedThenSmuggled = "0\r\n\r\n" + kSmuggled;
const std::string kSmuggledLength = std::to_string(kChunkedThenSmuggled.size());

TEST_F(AttackTest, SmugglingIsRefusedAndTheHiddenRequestNeverReachesTheRouter) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::pair<const char*, std::string> cases[] = {
      {"Content-Length, then Transfer-Encoding", kFront + "Content-Length: " + kSmuggledLength +
                                                     "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                     kChunkedThenSmuggled},
      {"Transfer-Encoding, then Content-Length",
       kFront + "Transfer-Encoding: chunked\r\nContent-Length: " + kSmuggledLength + "\r\n\r\n" +
           kChunkedThenSmuggled},
      {"two different Content-Length",
       kFront + "Content-Length: 0\r\nContent-Length: " + std::to_string(kSmuggled.size()) +
           "\r\n\r\n" + kSmuggled},
      {"a Content-Length list that disagrees",
       kFront + "Content-Length: 0, " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled},
      {"a signed Content-Length", kFront + "Content-Length: +0\r\n\r\n" + kSmuggled},
      {"chunked, chunked",
       kFront + "Transfer-Encoding: chunked, chunked\r\n\r\n" + kChunkedThenSmuggled},
      {"chunked twice", kFront +
                            "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            kChunkedThenSmuggled},
      {"xchunked", kFront + "Transfer-Encoding: xchunked\r\n\r\n" + kChunkedThenSmuggled},
      {"identity, chunked",
       kFront + "Transfer-Encoding: identity, chunked\r\n\r\n" + kChunkedThenSmuggled},
      {"chunked, identity",
       kFront + "Transfer-Encoding: chunked, identity\r\n\r\n" + kChunkedThenSmuggled},
      {"white space before the colon, with a Content-Length",
       kFront + "Transfer-Encoding : chunked\r\nContent-Length: " + kSmuggledLength + "\r\n\r\n" +
           kChunkedThenSmuggled},
      {"a tab before the colon",
       kFront + "Transfer-Encoding\t: chunked\r\n\r\n" + kChunkedThenSmuggled},
      {"a vertical tab before the value", kFront +
                                              "Transfer-Encoding:\x0b"
                                              "chunked\r\n\r\n" +
                                              kChunkedThenSmuggled},
      {"a form feed after the value",
       kFront + "Transfer-Encoding: chunked\x0c\r\n\r\n" + kChunkedThenSmuggled},
      {"a NUL inside the value",
       kFront + std::string("Transfer-Encoding: chunked\0x\r\n\r\n", 33) + kChunkedThenSmuggled},
      {"the coding in quotes",
       kFront + "Transfer-Encoding: \"chunked\"\r\n\r\n" + kChunkedThenSmuggled},
      {"bare LF line endings",
       "POST /front HTTP/1.1\nHost: client.example\nContent-Length: 0\n\n" + kSmuggled},
      {"a bare LF inside the head",
       kFront + "X-Pad: a\nTransfer-Encoding: chunked\r\nContent-Length: " + kSmuggledLength +
           "\r\n\r\n" + kChunkedThenSmuggled},
      {"a bare LF after the request line",
       "POST /front HTTP/1.1\nHost: client.example\r\nContent-Length: 0\r\n\r\n" + kSmuggled},
      {"a bare CR", kFront + "X-Pad: a\rTransfer-Encoding: chunked\r\n\r\n" + kChunkedThenSmuggled},
      {"Transfer-Encoding folded onto another header",
       kFront + "Content-Length: " + kSmuggledLength +
           "\r\nX-Pad: a\r\n Transfer-Encoding: chunked\r\n\r\n" + kChunkedThenSmuggled},
      {"chunked on a continuation line",
       kFront + "Transfer-Encoding:\r\n chunked\r\nContent-Length: " + kSmuggledLength +
           "\r\n\r\n" + kChunkedThenSmuggled},
      {"a continuation line with a tab",
       kFront + "Content-Length: 5\r\nX-Pad: a\r\n\tb\r\n\r\n0\r\n\r\n" + kSmuggled},
      {"a continuation line first of all",
       kFront + " Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n" + kSmuggled},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const RawResult r = Send(gw.Port(), bytes);
    if (r.answer) {
      EXPECT_EQ(r.answer->result_int(), 400);
      EXPECT_FALSE(ParseEcho(r.answer->body())) << "forwarded: " << r.answer->body();
    }
    EXPECT_TRUE(r.closed);
  }
  Settle(gw.Port());
  EXPECT_FALSE(RouterSaw("/smuggled"));
  EXPECT_FALSE(RouterSaw("/front"));
}

// The refusals above are about framing, not about unusual but sound heads: these go through,
// and the router gets exactly the body that was sent.
TEST_F(AttackTest, SoundFramingInUnusualSpellingsIsForwarded) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::string body = "hello";
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"chunked in capitals with tabs around",
       kFront + "Transfer-Encoding:\t CHUNKED \t\r\n\r\n" + chunked},
      {"the same Content-Length twice",
       kFront + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n" + body},
      {"chunk extensions and a trailer",
       kFront + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const RawResult r = Send(gw.Port(), bytes, 0s);
    ASSERT_TRUE(r.answer);
    ASSERT_EQ(r.answer->result_int(), 200) << r.answer->body();
    const Echo echo = EchoOf(*r.answer);
    EXPECT_EQ(echo.body_bytes, body.size());
    EXPECT_EQ(echo.body_sha256, Sha256Hex(body));
    EXPECT_EQ(echo.Values("Content-Length").size() + echo.Values("Transfer-Encoding").size(), 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Hop-by-hop headers and forged identities

TEST_F(AttackTest, ConnectionHeaderCannotStripWhatTheGatewaySets) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::string body = "payload";
  const struct {
    const char* name;
    std::string head;  // header lines after Host
  } cases[] = {
      {"identity and forwarding headers named",
       "Connection: X-Quorvex-App-Id, X-Forwarded-For\r\nX-Quorvex-App-Id: evil-app\r\n"},
      {"the organization, in lower case, on a second Connection line",
       "Connection: keep-alive\r\nconnection: x-quorvex-organization-id\r\n"
       "X-Quorvex-Organization-Id: evil-org\r\n"},
      {"both, odd spacing and case",
       "Connection: ,X-QUORVEX-APP-ID ,\t x-Quorvex-Organization-ID,Forwarded\r\n"},
      {"Host and the other forwarding headers",
       "Connection: Host, X-Forwarded-Host, X-Forwarded-Proto\r\nX-Forwarded-Proto: https\r\n"},
      {"the framing header", "Connection: Content-Length\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResult r =
        Send(gw.Port(), "POST /hop HTTP/1.1\r\nHost: client.example:8081\r\n" + c.head +
                            "Content-Length: 7\r\nConnection: close\r\n\r\n" + body);
    ASSERT_TRUE(r.answer);
    ASSERT_EQ(r.answer->result_int(), 200) << r.answer->body();
    const Echo echo = EchoOf(*r.answer);
    EXPECT_THAT(echo.Values("X-Quorvex-Organization-Id"), ElementsAre("org-1"));
    EXPECT_THAT(echo.Values("X-Quorvex-App-Id"), ElementsAre("app-1"));
    EXPECT_THAT(echo.Values("X-Forwarded-For"), ElementsAre("127.0.0.1"));
    EXPECT_THAT(echo.Values("X-Forwarded-Host"), ElementsAre("client.example:8081"));
    EXPECT_THAT(echo.Values("X-Forwarded-Proto"), ElementsAre("http"));
    EXPECT_THAT(echo.Values("Host"), ElementsAre("client.example:8081"));
    EXPECT_EQ(echo.body_sha256, Sha256Hex(body));
    // The close asked for on a later Connection line is honoured.
    EXPECT_TRUE(r.closed);
  }
  // A chunked body whose coding the client names in Connection arrives whole as well.
  const RawResult r =
      Send(gw.Port(),
           "POST /hop HTTP/1.1\r\nHost: client.example\r\nConnection: "
           "Transfer-Encoding, X-Quorvex-App-Id\r\nTransfer-Encoding: chunked\r\n\r\n"
           "7\r\npayload\r\n0\r\n\r\n",
           0s);
  ASSERT_TRUE(r.answer);
  ASSERT_EQ(r.answer->result_int(), 200);
  EXPECT_EQ(EchoOf(*r.answer).body_sha256, Sha256Hex(body));
  EXPECT_THAT(EchoOf(*r.answer).Values("X-Quorvex-App-Id"), ElementsAre("app-1"));
}

TEST_F(AttackTest, ForgedIdentityHeadersAreReplacedByTheVerifiedOnes) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::pair<const char*, Headers> cases[] = {
      {"lower case", {{"x-quorvex-app-id", "evil"}, {"x-quorvex-organization-id", "evil"}}},
      {"upper case, twice each",
       {{"X-QUORVEX-APP-ID", "e1"},
        {"X-Quorvex-App-Id", "e2"},
        {"X-QUORVEX-ORGANIZATION-ID", "e3"},
        {"x-quorvex-organization-id", "e4"}}},
      {"empty values", {{"X-Quorvex-App-Id", ""}, {"X-Quorvex-Organization-Id", ""}}},
      {"a list in one value", {{"X-Quorvex-App-Id", "app-1, evil"}}},
      {"the customer header too", {{"X-Customer-Id", "evil"}, {"x-customer-id", "evil2"}}},
  };
  for (const auto& [name, headers] : cases) {
    SCOPED_TRACE(name);
    const Echo echo = EchoOf(Fetch(gw.Port(), "/who", headers));
    EXPECT_THAT(echo.Values("X-Quorvex-Organization-Id"), ElementsAre("org-1"));
    EXPECT_THAT(echo.Values("X-Quorvex-App-Id"), ElementsAre("app-1"));
    EXPECT_TRUE(echo.Values("X-Customer-Id").empty());
  }
}

// Only a parameter whose decoded name is exactly "customer_id" goes; when one does, what is left
// is re-encoded, sorted by name. Anything else leaves the query as it came.
TEST_F(AttackTest, CustomerIdInTheQueryIsDroppedByItsDecodedName) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::pair<const char*, const char*> cases[] = {
      {"/q?customer_id=evil&a=1", "/q?a=1"},
      {"/q?b=2&customer%5Fid=evil&a=1", "/q?a=1&b=2"},
      {"/q?customer%5fid=evil", "/q"},
      {"/q?%63ustomer_id=evil&z=%7E", "/q?z=~"},
      {"/q?customer_id&x=1", "/q?x=1"},
      {"/q?customer_id=&customer_id=a&customer_id=b&x=1", "/q?x=1"},
      {"/q?a=1&customer_id=evil&api_key=k&token=t", "/q?a=1&api_key=k&token=t"},
      {"/q?x=1;customer_id=evil&y=2", "/q?y=2"},
      // Not the parameter: another case, another name, or one encoding too many.
      {"/q?Customer_ID=evil&a=1", "/q?Customer_ID=evil&a=1"},
      {"/q?CUSTOMER_ID=evil", "/q?CUSTOMER_ID=evil"},
      {"/q?customer-id=evil", "/q?customer-id=evil"},
      {"/q?customer%255Fid=evil", "/q?customer%255Fid=evil"},
      {"/q?customer+id=evil", "/q?customer+id=evil"},
      {"/q?customer_id%20=evil", "/q?customer_id%20=evil"},
  };
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(EchoOf(Fetch(gw.Port(), sent)).target, expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Oversized and slow heads

TEST_F(AttackTest, OversizedHeadIsRefusedAndTheGatewayKeepsServing) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::string start = "GET /big HTTP/1.1\r\nHost: client.example\r\n";
  std::string many_headers = start;
  while (many_headers.size() <= kMaxHeaderBytes + 64) many_headers += "X-A: b\r\n";
  std::string many_long_headers = start;
  for (int i = 0; many_long_headers.size() <= kMaxHeaderBytes + 64; ++i) {
    many_long_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'f') + "\r\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"one header over the whole limit",
       start + "X-Filler: " + std::string(kMaxHeaderBytes + 1, 'f') + "\r\n\r\n"},
      {"one header longer than a field may be",
       start + "X-Filler: " + std::string(kMaxFieldLine + 1, 'f') + "\r\n\r\n"},
      {"a header name longer than a field may be",
       start + "X-" + std::string(kMaxFieldLine + 1, 'n') + ": v\r\n\r\n"},
      {"many small headers", many_headers + "\r\n"},
      {"many long headers", many_long_headers + "\r\n"},
      {"a request target over the limit", "GET /" + std::string(kMaxHeaderBytes + 1, 't') +
                                              " HTTP/1.1\r\nHost: client.example\r\n\r\n"},
      {"a head that never ends", start + "X-Filler: " + std::string(kMaxHeaderBytes + 1, 'f')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const RawResult r = Send(gw.Port(), bytes);
    ASSERT_TRUE(r.answer);
    EXPECT_THAT(r.answer->result_int(), ::testing::AnyOf(431, 400));
    EXPECT_THAT(std::string((*r.answer)[http::field::date]), kHttpDate);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(Fetch(gw.Port(), "/after-big").result_int(), 200);
  }
  // After a request served on the same connection, too.
  Conn conn(gw.Port());
  ASSERT_EQ(conn.Do(Request(http::verb::get, "/first")).result_int(), 200);
  conn.SendRaw(start + "X-Filler: " + std::string(kMaxHeaderBytes + 1, 'f') + "\r\n\r\n");
  EXPECT_EQ(conn.Read().result_int(), 431);
  Settle(gw.Port());
  EXPECT_FALSE(RouterSaw("/big"));
}

// An HTTP/1.1 request names the host it is for, once; HTTP/1.0 may leave it out.
TEST_F(AttackTest, RequestsWithoutOneHostAreRefused) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const struct {
    const char* name;
    std::string bytes;
    unsigned status;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /no-host HTTP/1.1\r\nX-A: b\r\n\r\n", 400},
      {"HTTP/1.1 with two Host",
       "GET /two-hosts HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 400},
      {"HTTP/1.0 with two Host",
       "GET /two-hosts-1.0 HTTP/1.0\r\nHost: a.example\r\nHOST: b.example\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /old-no-host HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResult r = Send(gw.Port(), c.bytes);
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.answer->result_int(), c.status) << r.answer->body();
    EXPECT_THAT(std::string((*r.answer)[http::field::date]), kHttpDate);
    if (c.status == 400) {
      EXPECT_TRUE(r.closed);
    }
    if (c.status == 200) {
      EXPECT_EQ(EchoOf(*r.answer).target, "/old-no-host");  // the router's
    }
  }
  Settle(gw.Port());
  EXPECT_FALSE(RouterSaw("/no-host"));
  EXPECT_FALSE(RouterSaw("/two-hosts"));
}

// Large heads cost memory only while they are served: connections kept alive after one keep no
// more than a usual head's room. Counted with the allocator's own figures, in this process.
TEST_F(AttackTest, IdleConnectionsGiveBackTheRoomOfALargeHead) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep no figures of their own";
#endif
  InProcessGateway gw(UpstreamURL(), Refusing());
  std::string head = "GET /big-head HTTP/1.1\r\nHost: client.example\r\n";
  for (int i = 0; head.size() < 900 * 1024; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'f') + "\r\n";
  }
  head += "\r\n";
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = in_use();
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Conn>(gw.Port()));
    idle.back()->SendRaw(head);
    ASSERT_EQ(idle.back()->Read().result_int(), 401);
    // A small request after it: the connection has gone round to its next request.
    ASSERT_EQ(idle.back()->Do(Request(http::verb::get, "/small")).result_int(), 401);
  }
  const size_t after = in_use();
  // 20 heads of 900 kB: 18 MB if each connection kept its buffer.
  EXPECT_LT(after, before + 4 * 1024 * 1024) << "before " << before << ", after " << after;
}

// A path that climbs out of the router's base path, plain or percent-encoded, is refused before
// it reaches the router; dots inside a segment are only dots.
TEST_F(AttackTest, DotSegmentsInThePathAreRefused) {
  InProcessGateway gw(UpstreamURL() + "/base", Accepting());
  const struct {
    const char* target;
    unsigned status;
  } cases[] = {
      {"/../dotadmin", 400},   {"/%2e%2e/dotadmin", 400},
      {"/..%2fdotadmin", 400}, {"/v1/%2E%2e/dotadmin", 400},
      {"/v1/./dotadmin", 400}, {"/v1/%2e", 400},
      {"/v1/..", 400},         {"http://a.example/../dotadmin", 400},
      {"/v1/..dotfile", 200},  {"/v1/a.b/..c/dot.", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const RawResult r =
        Send(gw.Port(), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: a.example\r\n\r\n");
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.answer->result_int(), c.status) << r.answer->body();
  }
  Settle(gw.Port());
  EXPECT_FALSE(RouterSaw("dotadmin"));
}

// A request body that breaks chunked framing is the client's fault, not the router's: 400, the
// connection closed, and no error record about the router. A client that leaves in the middle of
// its body is recorded as gone (499 in the access log), not as a router that failed.
TEST_F(AttackTest, AClientsBrokenBodyIsNotBlamedOnTheRouter) {
  ProxyOptions options;
  options.access_log = true;
  InProcessGateway gw(UpstreamURL(), Accepting(), Unlimited(), options);
  auto statuses = [](const InProcessGateway& gw, std::string_view path) {
    std::vector<std::string> out;
    for (const auto& r : gw.Records()) {
      EXPECT_NE(Get(r, "msg"), "could not reach the router");
      if (Get(r, "msg") == "request" && Get(r, "path") == path) out.push_back(Get(r, "status"));
    }
    return out;
  };
  for (const char* size : {"zz", "-1", "0x3", "1ffffffffffffffff"}) {
    SCOPED_TRACE(size);
    const RawResult r = Send(gw.Port(),
                             "POST /broken-body HTTP/1.1\r\nHost: a.example\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" +
                                 std::string(size) + "\r\nabc\r\n0\r\n\r\n");
    ASSERT_TRUE(r.answer);
    EXPECT_EQ(r.answer->result_int(), 400) << r.answer->body();
    EXPECT_TRUE(r.closed);
  }
  EXPECT_THAT(statuses(gw, "/broken-body"), ElementsAre("400", "400", "400", "400"));

  // A router that waits for the whole body; the client leaves once the router has the head.
  Signal router_has_it;
  ScriptedRouter router([&](tcp::socket& s) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> p;
    boost::system::error_code ec;
    http::read_header(s, buffer, p, ec);
    if (!ec) router_has_it.Set();
    http::read(s, buffer, p, ec);  // until the gateway gives up on the body
  });
  InProcessGateway waiting(router.URL(), Accepting(), Unlimited(), options);
  {
    Conn gone(waiting.Port());
    gone.SendRaw("POST /gone HTTP/1.1\r\nHost: a.example\r\nContent-Length: 100\r\n\r\n0123456789");
    ASSERT_TRUE(router_has_it.Wait());
  }
  EXPECT_TRUE(Eventually([&] { return !statuses(waiting, "/gone").empty(); }));
  EXPECT_THAT(statuses(waiting, "/gone"), ElementsAre("499"));
}

// An upload refused before its body is read: the client sends all of it before it reads, as
// many clients do, and must be able to finish sending and then find the 401. Closing with the
// body unread would reset the connection: the send fails, and such a client never reads the
// answer (or the reset throws it away first).
TEST_F(AttackTest, ARefusedUploadStillGetsItsAnswer) {
  InProcessGateway gw(UpstreamURL(), Refusing());
  const std::string body(20 << 20, 'u');
  const std::string head = "POST /upload HTTP/1.1\r\nHost: client.example\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  constexpr int kRounds = 25;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Conn conn(gw.Port(), 30s);
    boost::system::error_code ec;
    asio::write(conn.Socket(), std::array{asio::buffer(head), asio::buffer(body)}, ec);
    EXPECT_FALSE(ec) << "sending the body: " << ec.message();
    http::response_parser<http::string_body> p;
    http::read(conn.Socket(), conn.Buffer(), p, ec);
    if (ec) {
      ADD_FAILURE() << "no answer: " << ec.message();
      continue;
    }
    ExpectErrorAnswer(p.get(), http::status::unauthorized, kUnauthenticated);
    EXPECT_TRUE(ClosedWithin(conn, 5s));
    ++answered;
  }
  EXPECT_EQ(answered, kRounds);
}

// Out of descriptors, the accept loop waits 5 ms after the first failure, twice as long after
// each further one up to 1 s, and logs each longer wait but not every failure. Once descriptors
// are free again, the connection that waited is served.
TEST_F(AttackTest, AcceptErrorsBackOffAndTheLogStaysReadable) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (UndefinedBehaviorSanitizer opens a pipe
  // to check an object's type) and reports false faults in a process that has none left.
  GTEST_SKIP() << "runs out of descriptors on purpose; not under the sanitizers";
#endif
  InProcessGateway gw(UpstreamURL(), Accepting());
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());

  // The lowest free descriptor becomes the limit, so the next accept finds none.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  waiting.connect({asio::ip::make_address("127.0.0.1"), gw.Port()});  // waits in the backlog

  auto accept_errors = [&] {
    std::vector<Record> out;
    for (auto& r : gw.Records()) {
      if (Get(r, "msg") == "http: accept error") out.push_back(std::move(r));
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return accept_errors().size() >= 9; }));
  std::this_thread::sleep_for(3s);  // at the longest wait: more failures, no more records
  std::vector<std::string> waits;
  for (const auto& r : accept_errors()) waits.push_back(Get(r, "retry_in"));
  const std::string first_error = Get(accept_errors().at(0), "error");
  // Descriptors back before any matcher runs: the sanitizers' own checks need one (a pipe) to
  // tell whether memory is readable, and call an object's type invalid without it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_THAT(waits,
              ElementsAre("5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"));
  EXPECT_EQ(first_error, "Too many open files");

  const int fd = waiting.native_handle();
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "GET /accepted-late HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const auto records = gw.Records();
  const auto again = std::find_if(records.begin(), records.end(), [](const Record& r) {
    return Get(r, "msg") == "http: accepting again";
  });
  ASSERT_NE(again, records.end());
  EXPECT_GE(std::stoi(Get(*again, "failures")), 11);
}

// A head that trickles in byte by byte is cut off at the header time limit as a whole, not per
// byte, while other clients are served meanwhile. The drip would take twice the limit.
TEST_F(AttackTest, SlowHeadIsCutOffWhileOthersAreServed) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const auto interval = 250ms;
  std::string head = "GET /slow-head HTTP/1.1\r\nHost: client.example\r\nX-Pad: ";
  const auto drip_time = 2 * readHeaderTimeout;
  while (head.size() * interval < drip_time) head += 'p';
  head += "\r\n\r\n";

  struct Drip {
    const char* name;
    bool after_a_request;  // the connection has served a request before the slow head
    size_t sent = 0;
    bool cut = false;
  };
  Drip drips[] = {{"a new connection", false}, {"a kept-alive connection", true}};
  std::vector<std::jthread> threads;
  for (auto& d : drips) {
    threads.emplace_back([&, &d = d] {
      Conn conn(gw.Port(), 60s);
      if (d.after_a_request &&
          conn.Do(Request(http::verb::get, "/before-slow")).result_int() != 200)
        return;
      const int fd = conn.Socket().native_handle();
      for (const char c : head) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
        ++d.sent;
        std::this_thread::sleep_for(interval);
        char got;
        const ssize_t n = ::recv(fd, &got, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          d.cut = true;
          break;
        }
        if (n > 0) break;  // an answer: the head was taken
      }
    });
  }
  // Meanwhile, others are served.
  int served = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(500ms);
    if (Fetch(gw.Port(), "/meanwhile").result_int() == 200) ++served;
  }
  threads.clear();  // joins
  EXPECT_EQ(served, 5);
  for (const auto& d : drips) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.cut);
    EXPECT_LT(d.sent, head.size());
  }
  Settle(gw.Port());
  EXPECT_FALSE(RouterSaw("/slow-head"));
}

// ---------------------------------------------------------------------------------------------
// Forged tokens against the real key store

constexpr char kKEK[] = "attack test kek";

std::string B64(std::string_view s) { return tessivo::Base64URLEncode(s); }

std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A token with any header and claims, signed with HMAC over `md` under `secret`.
std::string Forge(std::string_view header, std::string_view claims, std::string_view secret,
                  const EVP_MD* md = EVP_sha256()) {
  const std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(Mac(md, secret, input));
}

std::string Segment(const std::string& token, int i) {
  size_t start = 0;
  for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
  return token.substr(start, token.find('.', start) - start);
}

TEST(KeyedAttack, ForgedTokensGetExactlyTheUnauthenticatedAnswer) {
  tessivo::test::PgSchema db;
  auto upstream = tessivo::test::StartUpstream();
  auto logger =
      std::make_shared<tessivo::log::Logger>(tessivo::log::Level::Error, [](std::string_view) {});
  auto keys = newLookup(db.DSN(), kKEK, logger);
  ASSERT_TRUE(keys) << keys.error().Message();
  struct CloseStore {
    KeyLookup& keys;
    ~CloseStore() { (void)keys.closeStore(); }
  } close_store{**keys};

  const Key key = IssueKey(db, "app-a", "org-a", "the right secret", kKEK);
  const Key other = IssueKey(db, "app-a", "org-a", "another secret", kKEK);
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string later = std::to_string(static_cast<long long>(tessivo::UnixNow()) + 3600);
  const std::string claims = R"({"exp":)" + later + "}";
  const std::string good = Forge(hs256, claims, key.secret);
  const std::string good_signature = Segment(good, 2);

  KeyLookup& lookup = **keys;
  InProcessGateway gw(upstream.URL(), tessivo::auth::New("api_key", [&lookup](tessivo::Context ctx,
                                                                              std::string key) {
                                        return lookup.lookup(std::move(ctx), std::move(key));
                                      }).value());
  auto ask = [&](const std::string& token) {
    return Fetch(gw.Port(), "/v1/x", {{"X-Api-Key", key.id}, {"Authorization", "Bearer " + token}});
  };
  {
    const StringResponse res = ask(good);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_THAT(EchoOf(res).Values("X-Quorvex-App-Id"), ElementsAre("app-a"));
  }

  const std::pair<const char*, std::string> cases[] = {
      {"HS384 in the header, signed with HS384",
       Forge(R"({"alg":"HS384","typ":"JWT"})", claims, key.secret, EVP_sha384())},
      {"HS384 in the header, signed with HS256",
       Forge(R"({"alg":"HS384","typ":"JWT"})", claims, key.secret)},
      {"HS512 in the header, signed with HS256", Forge(R"({"alg":"HS512"})", claims, key.secret)},
      {"RS256 in the header, signed with HS256",
       Forge(R"({"alg":"RS256","typ":"JWT"})", claims, key.secret)},
      {"ES256 in the header, signed with HS256", Forge(R"({"alg":"ES256"})", claims, key.secret)},
      {"hs256 in lower case", Forge(R"({"alg":"hs256"})", claims, key.secret)},
      {"no alg", Forge(R"({"typ":"JWT"})", claims, key.secret)},
      {"alg as a list", Forge(R"({"alg":["HS256"]})", claims, key.secret)},
      {"none, no signature", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(claims) + "."},
      {"None, no signature", B64(R"({"alg":"None"})") + "." + B64(claims) + "."},
      {"NONE, the right signature",
       B64(R"({"alg":"NONE"})") + "." + B64(claims) + "." + good_signature},
      {"HS256, no signature", Segment(good, 0) + "." + Segment(good, 1) + "."},
      {"HS256, no signature segment", Segment(good, 0) + "." + Segment(good, 1)},
      {"another key's secret", Forge(hs256, claims, other.secret)},
      {"the empty secret", Forge(hs256, claims, "")},
      {"tampered claims", Segment(good, 0) + "." +
                              B64(R"({"exp":)" + later + R"(,"app_id":"evil"})") + "." +
                              good_signature},
      {"tampered header",
       B64(R"({"alg":"HS256","kid":"x"})") + "." + Segment(good, 1) + "." + good_signature},
      {"a signature cut short",
       Segment(good, 0) + "." + Segment(good, 1) + "." + good_signature.substr(0, 22)},
      {"a padded signature", good + "="},
      {"a fourth segment", good + "." + good_signature},
      {"exp as a string", Forge(hs256, R"({"exp":")" + later + R"("})", key.secret)},
      {"exp 0", Forge(hs256, R"({"exp":0})", key.secret)},
      {"exp null", Forge(hs256, R"({"exp":null})", key.secret)},
      {"exp true", Forge(hs256, R"({"exp":true})", key.secret)},
      {"no exp", Forge(hs256, R"({"sub":"x"})", key.secret)},
      {"exp in the past", Forge(hs256, R"({"exp":1000})", key.secret)},
      {"nbf as a string", Forge(hs256, R"({"exp":)" + later + R"(,"nbf":"0"})", key.secret)},
      {"nbf in the future",
       Forge(hs256, R"({"exp":)" + later + R"(,"nbf":)" + later + "}", key.secret)},
      {"claims not an object", Forge(hs256, "[" + claims + "]", key.secret)},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    const StringResponse res = ask(token);
    ExpectErrorAnswer(res, http::status::unauthorized, kUnauthenticated);
    EXPECT_EQ(res[http::field::content_length], std::to_string(kUnauthenticated.size()));
    EXPECT_EQ(res.count(http::field::retry_after), 0u);
  }
}

}  // namespace
}  // namespace gateway
