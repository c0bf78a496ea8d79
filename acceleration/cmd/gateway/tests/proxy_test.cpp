// The request pipeline served in-process against real peers over loopback: in front of a
// standin_upstream process, and of routers that the tests script (closing, stalling, slow to
// accept) for what no ordinary router does on demand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acceleration/internal/auth/auth.hpp"
#include "config.hpp"
#include "harness.hpp"
#include "limiter.hpp"
#include "proxy.hpp"
#include "tessivo/text.hpp"
#include "testing/gateway.hpp"

namespace gateway {
namespace {

namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace harness;

// A loopback port on which nothing listens.
unsigned short ClosedPort() {
  // Port 0 makes the kernel pick a free port, and the acceptor closes it again when it goes out of
  // scope on return. A connection to the returned number is therefore refused at once, instead of
  // waiting in a listen queue.
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// ---------------------------------------------------------------------------------------------
// The rewrite, as the router sees it

struct RewriteCase {
  // Shown through SCOPED_TRACE, so a failed check in the shared loop names its case.
  const char* name;
  Headers sent;
  // Further headers the router must see (name, every value; an empty list: none at all).
  std::vector<std::pair<std::string, std::vector<std::string>>> expect;
};

// Each case is sent through one gateway to the router's echo route, and the loop applies the same
// identity, forwarding and credential checks to all of them. A case whose `expect` is empty is
// thus still fully checked; `expect` only adds what is special to it, such as hop-by-hop headers
// that must vanish.
TEST_F(ProxyTest, RouterSeesTheVerifiedIdentityAndOurForwardingHeaders) {
  const RewriteCase cases[] = {
      {"plain request", {}, {}},
      {"forged identity",
       {{"X-Quorvex-App-Id", "evil-app"}, {"X-Quorvex-Organization-Id", "evil-org"}},
       {}},
      {"forged identity in other cases, twice",
       {{"x-quorvex-app-id", "e1"},
        {"X-QUORVEX-APP-ID", "e2"},
        {"x-Quorvex-Organization-ID", "e3"},
        {"X-Quorvex-Organization-Id", "e4"}},
       {}},
      {"credentials and customer id in any case",
       {{"Authorization", "Bearer t"},
        {"X-Api-Key", "k"},
        {"X-Customer-Id", "c"},
        {"authorization", "Basic eDp5"},
        {"x-api-key", "k2"},
        {"X-CUSTOMER-ID", "c2"}},
       {}},
      {"forged forwarding headers",
       {{"X-Forwarded-For", "203.0.113.9"},
        {"x-forwarded-for", "198.51.100.1, 10.0.0.1"},
        {"X-Forwarded-Host", "evil.example"},
        {"X-Forwarded-Proto", "https"},
        {"Forwarded", "for=203.0.113.9;proto=https"},
        {"forwarded", "for=198.51.100.1"}},
       {}},
      {"Connection names the identity and forwarding headers",
       {{"Connection", "X-Quorvex-App-Id, X-Forwarded-For"},
        {"X-Quorvex-App-Id", "evil-app"},
        {"X-Forwarded-For", "203.0.113.9"}},
       {}},
      {"Connection names the others, lower case",
       {{"Connection", "x-quorvex-organization-id, x-forwarded-host"},
        {"Connection", "x-forwarded-proto"},
        {"X-Quorvex-Organization-Id", "evil-org"},
        {"X-Forwarded-Host", "evil.example"},
        {"X-Forwarded-Proto", "https"}},
       {}},
      {"hop-by-hop headers",
       {{"Connection", "X-Hop"},
        {"X-Hop", "1"},
        {"Keep-Alive", "timeout=5"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"Proxy-Connection", "keep-alive"},
        {"TE", "gzip"},
        {"Trailer", "X-Sum"}},
       {{"X-Hop", {}},
        {"Keep-Alive", {}},
        {"Proxy-Authorization", {}},
        {"Proxy-Connection", {}},
        {"Te", {}},
        {"Trailer", {}}}},
      {"Te: trailers passes", {{"TE", "trailers"}}, {{"Te", {"trailers"}}}},
      {"an upgrade asked for keeps its Connection and Upgrade",
       {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}},
       {{"Connection", {"Upgrade"}}, {"Upgrade", {"websocket"}}}},
  };

  InProcessGateway gw(UpstreamURL(), Accepting());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the headers are copied before X-Trace joins them. X-Trace is an
    // ordinary header that must arrive unchanged, which shows that the rewrite removes only what
    // it should and not everything it does not know.
    Headers sent = c.sent;
    sent.emplace_back("X-Trace", "abc");
    auto res = Fetch(gw.Port(), "/v1/router/configs", sent);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    Echo echo = EchoOf(res);
    EXPECT_EQ(echo.target, "/v1/router/configs");
    // ElementsAre asks for exactly one value, so a forged header relayed beside the real one fails
    // as surely as one that replaces it. In the "twice" case the client sends e1 and e2 for the
    // app and e3 and e4 for the organization, and the router must see just app-1 and org-1.
    EXPECT_THAT(echo.Values("X-Quorvex-Organization-Id"), ElementsAre("org-1"));
    EXPECT_THAT(echo.Values("X-Quorvex-App-Id"), ElementsAre("app-1"));
    EXPECT_THAT(echo.Values("X-Forwarded-For"), ElementsAre("127.0.0.1"));
    EXPECT_THAT(echo.Values("X-Forwarded-Host"), ElementsAre(kClientHost));
    EXPECT_THAT(echo.Values("X-Forwarded-Proto"), ElementsAre("http"));
    // The router gets the Host the client used, not the host and port of the upstream URL.
    EXPECT_THAT(echo.Values("Host"), ElementsAre(kClientHost));
    EXPECT_THAT(echo.Values("X-Trace"), ElementsAre("abc"));
    for (const char* gone : {"Authorization", "X-Api-Key", "X-Customer-Id", "Forwarded"}) {
      EXPECT_THAT(echo.Values(gone), IsEmpty()) << gone;
    }
    // A recipient drops the headers that Connection names. Were the client's "Connection:
    // X-Quorvex-App-Id" passed on, the router could discard the identity the gateway had just set,
    // so no name starting with "x-" may remain there. The value is lowered first because header
    // names ignore case.
    for (const auto& v : echo.Values("Connection")) {
      EXPECT_THAT(tessivo::ToLowerASCII(v), Not(HasSubstr("x-"))) << "Connection: " << v;
    }
    // An empty list compares equal only to a header that did not arrive at all; a header present
    // with an empty value would give a list holding "" and fail.
    for (const auto& [name, values] : c.expect) {
      EXPECT_EQ(echo.Values(name), values) << name;
    }
  }
}

// DELETE is among the methods on purpose: a body is unusual there, yet it must be forwarded like
// the others.
TEST_F(ProxyTest, RequestBodyAndMethodReachTheRouter) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  for (http::verb verb :
       {http::verb::post, http::verb::put, http::verb::patch, http::verb::delete_}) {
    SCOPED_TRACE(std::string(http::to_string(verb)));
    Conn conn(gw.Port());
    auto res = conn.Do(Request(verb, "/v1/things", {{"Content-Type", "text/plain"}}, "payload"));
    ASSERT_EQ(res.result_int(), 200);
    Echo echo = EchoOf(res);
    EXPECT_EQ(echo.method, std::string(http::to_string(verb)));
    // "payload" is seven bytes long. The length alone would miss bytes that were altered or
    // swapped, which the hash of the same text catches.
    EXPECT_EQ(echo.body_bytes, 7u);
    EXPECT_EQ(echo.body_sha256, Sha256Hex("payload"));
    EXPECT_THAT(echo.Values("Content-Type"), ElementsAre("text/plain"));
  }
}

struct JoinCase {
  std::string upstream_suffix;  // path and query of the upstream URL
  std::string target;           // what the client asks for
  std::string forwarded;        // what the router is asked for
};

// The joined path has a single slash at the seam, so both "/base" and "/base/" before "/v1/x" give
// "/base/v1/x". The upstream's query comes first: "?k=v" with "?x=1" gives "?k=v&x=1". When
// customer_id was the client's whole query, no trailing "&" is left behind. Escapes in the path
// are not decoded, so "%2F" does not turn into a separator.
TEST_F(ProxyTest, UpstreamPathAndQueryJoinTheClientTarget) {
  const JoinCase cases[] = {
      {"", "/v1/router/configs?x=1", "/v1/router/configs?x=1"},
      {"/", "/v1/router/configs?x=1", "/v1/router/configs?x=1"},
      {"/base/", "/v1/router/configs?x=1", "/base/v1/router/configs?x=1"},
      {"/base", "/v1/router/configs", "/base/v1/router/configs"},
      {"/base/?k=v", "/v1/x?x=1", "/base/v1/x?k=v&x=1"},
      {"?k=v", "/v1/x", "/v1/x?k=v"},
      {"/base?k=v&k=w", "/v1/x?customer_id=3", "/base/v1/x?k=v&k=w"},
      {"", "/v1/a%2Fb/c%20d", "/v1/a%2Fb/c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("upstream " + c.upstream_suffix + ", target " + c.target);
    // The upstream URL is fixed when a gateway is constructed, so each suffix needs a gateway of
    // its own.
    InProcessGateway gw(UpstreamURL(c.upstream_suffix), Accepting());
    auto res = Fetch(gw.Port(), c.target);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(EchoOf(res).target, c.forwarded);
  }
}

// A query from which nothing must go is forwarded byte for byte: "b=2&a=1" keeps its order and
// "%41" its escape. Once a pair is dropped, the rest is written anew, sorted by key:
// "b=2&customer_id=9&a=1" becomes "a=1&b=2". Values of one key keep their order (b=x before b=a),
// a space becomes "+", "%7E" becomes "~" and a bare "e" becomes "e=". A pair containing ";" counts
// as unparsable, so "z=1;y=2&a=1" leaves "a=1".
TEST_F(ProxyTest, ForwardedQueryLosesOnlyCustomerIdAndWhatCannotBeParsed) {
  const std::pair<std::string, std::string> cases[] = {
      {"/q?b=2&customer_id=9&a=1", "/q?a=1&b=2"},
      {"/q?b=2&a=1", "/q?b=2&a=1"},
      {"/q?customer_id=9", "/q"},
      {"/q?customer_id=", "/q"},
      {"/q?customer_id", "/q"},
      {"/q?customer_id=1&b=x&customer_id=2&b=a", "/q?b=x&b=a"},
      {"/q?customer_id=9&q=a%20b+c&k=%7E%21&e", "/q?e=&k=~%21&q=a+b+c"},
      {"/q?api_key=k&token=t", "/q?api_key=k&token=t"},
      {"/q?token=t&customer_id=9&api_key=k", "/q?api_key=k&token=t"},
      {"/q?z=1;y=2&a=1", "/q?a=1"},
      {"/q?a=%41&b=%2f&&c", "/q?a=%41&b=%2f&&c"},
  };
  InProcessGateway gw(UpstreamURL(), Accepting());
  for (const auto& [target, forwarded] : cases) {
    SCOPED_TRACE(target);
    auto res = Fetch(gw.Port(), target);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(EchoOf(res).target, forwarded);
  }
}

// A query that is not strictly well-formed is no reason to refuse the request: a pair with a bad
// escape is dropped on the way to the router (on the health check too), other characters pass.
TEST_F(ProxyTest, QueryWithBadPercentEscapeIsCleanedNotRefused) {
  // Only a "%" without two hex digits after it makes a pair unusable; "|", "{" and "}" pass as
  // they came. If the bad pair was the only one, as in "?%=1", the question mark goes with it. The
  // last case shows the same cleaning on the health path, which takes no part in authentication.
  const std::pair<std::string, std::string> cases[] = {
      {"/q?a=b|c&d={x}", "/echo/q?a=b|c&d={x}"},
      {"/q?a=%zz&b=1", "/echo/q?b=1"},
      {"/q?b=1&a=%4", "/echo/q?b=1"},
      {"/q?%=1", "/echo/q"},
      {"/q?customer_id=1&a=%g0&c=3", "/echo/q?c=3"},
      {"/health?x=%zz&y=1", "/echo/health?y=1"},
  };
  InProcessGateway gw(UpstreamURL("/echo"), Accepting());
  for (const auto& [target, forwarded] : cases) {
    SCOPED_TRACE(target);
    auto res = Fetch(gw.Port(), target);
    // A non-fatal check lets the remaining cases run after a refusal. The target is compared only
    // for a 200, because only then is the body the router's echo.
    EXPECT_EQ(res.result_int(), 200) << res.body();
    if (res.result_int() == 200) {
      EXPECT_EQ(EchoOf(res).target, forwarded);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The health check and refusals

TEST_F(ProxyTest, HealthIsForwardedWithoutCredentialsOrIdentity) {
  // Under the upstream path /echo the request lands on the echo route, which shows what came.
  InProcessGateway gw(UpstreamURL("/echo"), Refusing());
  // The query of the health check is not stripped of customer_id, since no identity is derived
  // here. "%68" decodes to "h", so "/%68ealth" is recognised as the health path, yet it is
  // forwarded in the client's own spelling.
  const std::pair<std::string, std::string> cases[] = {
      {"/health?customer_id=7&b=1", "/echo/health?customer_id=7&b=1"},
      {"/%68ealth", "/echo/%68ealth"},
  };
  for (const auto& [target, forwarded] : cases) {
    SCOPED_TRACE(target);
    auto res = Fetch(gw.Port(), target,
                     {{"Authorization", "Bearer t"},
                      {"X-Api-Key", "k"},
                      {"X-Customer-Id", "c"},
                      {"X-Quorvex-App-Id", "evil-app"},
                      {"X-Quorvex-Organization-Id", "evil-org"}});
    ASSERT_EQ(res.result_int(), 200) << res.body();
    Echo echo = EchoOf(res);
    EXPECT_EQ(echo.target, forwarded);
    // Both identity headers still arrive, once each and empty. The forged values are overwritten
    // rather than merely dropped, so the router finds the headers present and naming nobody.
    EXPECT_THAT(echo.Values("X-Quorvex-Organization-Id"), ElementsAre(""));
    EXPECT_THAT(echo.Values("X-Quorvex-App-Id"), ElementsAre(""));
    EXPECT_THAT(echo.Values("Authorization"), IsEmpty());
    EXPECT_THAT(echo.Values("X-Api-Key"), IsEmpty());
    EXPECT_THAT(echo.Values("X-Customer-Id"), IsEmpty());
    EXPECT_THAT(echo.Values("X-Forwarded-For"), ElementsAre("127.0.0.1"));
  }

  // Without the /echo prefix the request reaches the router's own health route, whose plain "ok"
  // must come back even though this gateway refuses other requests.
  InProcessGateway plain(UpstreamURL(), Refusing());
  auto res = Fetch(plain.Port(), "/health");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "ok");
}

// The health exemption is an exact, case-sensitive match on the decoded path. "/health%2F" decodes
// to "/health/", which is a different path, so it needs credentials like the rest. A looser match,
// by prefix or ignoring case, would open paths to unauthenticated clients.
TEST_F(ProxyTest, PathsThatOnlyLookLikeHealthAreAuthenticated) {
  InProcessGateway gw(UpstreamURL(), Refusing());
  for (const char* target : {"/health/", "/Health", "/HEALTH", "/healthz", "/api/health",
                             "/health/x", "/health%2F", "/v1/router/configs"}) {
    SCOPED_TRACE(target);
    ExpectErrorAnswer(Fetch(gw.Port(), target), http::status::unauthorized, kUnauthenticated);
  }
}

TEST_F(ProxyTest, AppBeyondItsBurstGets429AndTheRouterSeesNothing) {
  // The limiter takes a refill rate and a burst. At 1e-6 no whole token comes back while the test
  // runs, so exactly three requests of an app pass, however slow the machine is.
  InProcessGateway gw(UpstreamURL(), NoAuth(), std::make_shared<limiter>(1e-6, 3));
  Conn conn(gw.Port());
  // With NoAuth the gateway takes the app from the request itself, which lets a single gateway
  // play several apps.
  auto as = [](const char* app) { return Headers{{"X-Quorvex-App-Id", app}}; };
  for (int i = 0; i < 3; ++i) {
    auto res = conn.Do(Request(http::verb::get, "/v1/x", as("app-a")));
    ASSERT_EQ(res.result_int(), 200) << "request " << i + 1;
    EXPECT_THAT(EchoOf(res).Values("X-Quorvex-App-Id"), ElementsAre("app-a"));
  }
  // The three requests differ in method, body and in how they name app-a (by header or by the
  // customer_id parameter), yet they all draw on the one bucket that the loop above emptied.
  for (auto req : {Request(http::verb::get, "/v1/x", as("app-a")),
                   Request(http::verb::post, "/v1/x", as("app-a"), "body"),
                   Request(http::verb::get, "/v1/x?customer_id=app-a")}) {
    SCOPED_TRACE(std::string(req.target()));
    // This connection hides the outer one. A fresh connection per request shows that the limit
    // belongs to the app and not to the client connection.
    Conn conn(gw.Port());
    auto res = conn.Do(std::move(req));
    ExpectErrorAnswer(res, http::status::too_many_requests, kTooManyRequests);
    // The advice is one second although this bucket refills far more slowly, so the header does
    // not report the time until the next token.
    EXPECT_EQ(res[http::field::retry_after], "1");
  }
  // Buckets are per app, and a request without any identity is refused before the limiter.
  auto other = conn.Do(Request(http::verb::get, "/v1/x", as("app-b")));
  // app-b passes on the very connection that app-a used up, so neither the connection nor the
  // gateway as a whole is blocked.
  EXPECT_EQ(other.result_int(), 200);
  ExpectErrorAnswer(conn.Do(Request(http::verb::get, "/v1/x")), http::status::unauthorized,
                    kUnauthenticated);
}

// The first two upstreams refuse the connection, the third has a scheme the gateway does not speak
// and the fourth names no host. A gateway is still constructed for each of them; the failure shows
// on each request as a 502, on the health path as on any other.
TEST_F(ProxyTest, UnreachableRouterGets502AndAnErrorRecord) {
  const unsigned short closed = ClosedPort();
  const std::string upstreams[] = {
      "http://127.0.0.1:" + std::to_string(closed),
      "http://127.0.0.1:" + std::to_string(closed) + "/base/",
      "ftp://127.0.0.1:" + std::to_string(UINT16_C(1)),
      "http:///no-host",
  };
  for (const auto& upstream : upstreams) {
    SCOPED_TRACE(upstream);
    InProcessGateway gw(upstream, Accepting());
    for (const char* target : {"/v1/x", "/health"}) {
      SCOPED_TRACE(target);
      ExpectErrorAnswer(Fetch(gw.Port(), target), http::status::bad_gateway, kUnavailable);
    }
    // Each of the two targets must leave one record, hence two. Records with another message are
    // passed over, so the count does not depend on what else the gateway logs.
    std::vector<Record> errors;
    for (const auto& r : gw.Records()) {
      if (Get(r, "msg") == "could not reach the router") errors.push_back(r);
    }
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& r : errors) {
      EXPECT_EQ(Get(r, "level"), "ERROR");
      EXPECT_THAT(Get(r, "error"), Not(IsEmpty()));
      // The placeholder "<absent>" is not empty and would satisfy the check above, so it is ruled
      // out separately.
      EXPECT_NE(Get(r, "error"), "<absent>");
    }
  }
}

// The statuses 401, 429 and 502 are ones the gateway also writes itself. Here they come from the
// router, so they must arrive with the router's content type and body, not in the gateway's own
// error form.
TEST_F(ProxyTest, RouterErrorAnswersAreRelayedAsTheyCame) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const struct {
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"/status/500", {}, 500},
      {"/status/503", {}, 503},
      {"/status/404", {}, 404},
      {"/echo", {{"X-Echo-Status", "401"}}, 401},
      {"/echo", {{"X-Echo-Status", "429"}}, 429},
      {"/echo", {{"X-Echo-Status", "502"}}, 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    auto res = Fetch(gw.Port(), c.target, c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.target == "/echo") {
      EXPECT_EQ(res[http::field::content_type], "application/json");
      EXPECT_EQ(EchoOf(res).target, "/echo");
      // The gateway adds Retry-After to its own 429. On a relayed one the header would mean that
      // the gateway had mistaken the router's answer for its own refusal.
      EXPECT_EQ(res.count(http::field::retry_after), 0u);
    } else {
      EXPECT_EQ(res[http::field::content_type], "text/plain");
      EXPECT_EQ(res.body(), "status " + std::to_string(c.status));
    }
  }
  // A router that answers, even with a 500, was reached, so nothing is logged.
  EXPECT_THAT(gw.Records(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Streaming, upgrades, framing

TEST_F(ProxyTest, WebSocketIsTunnelledBothWays) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  Conn conn(gw.Port());
  // The WebSocket stream only refers to the connection's socket, so `conn` must outlive `ws`.
  websocket::stream<tcp::socket&> ws(conn.Socket());
  websocket::response_type handshake;
  ws.handshake(handshake, "client.example", "/ws");
  EXPECT_EQ(handshake.result(), http::status::switching_protocols);

  // NUL, bytes above 0x7f and a CR LF pair would be damaged by a tunnel that treated the stream as
  // text, as C strings or as lines.
  std::string binary = {'\0', '\x01', '\xff', '\xfe', '\r', '\n'};
  // 300 KiB does not fit in a single small read, so the message has to cross in pieces. The
  // characters run from 'A' to 'y' (65 + 0 to 56), which keeps the text message valid UTF-8, and
  // they repeat only every 57 bytes, so a lost or swapped piece shows in the comparison.
  std::string large(300 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('A' + (i * 7) % 57);
  const std::pair<bool, std::string> messages[] = {
      {true, "hello"}, {false, binary}, {true, large}, {false, ""}};
  // Each message is echoed before the next one is sent, so a tunnel that held bytes back until
  // more came would stall here. The empty message checks that a frame without payload still gets
  // across.
  for (const auto& [text, payload] : messages) {
    SCOPED_TRACE(std::string(text ? "text " : "binary ") + std::to_string(payload.size()));
    ws.text(text);
    ws.write(asio::buffer(payload));
    beast::flat_buffer in;
    ws.read(in);
    EXPECT_EQ(ws.got_text(), text);
    EXPECT_EQ(beast::buffers_to_string(in.data()), payload);
  }
  ws.close(websocket::close_code::normal);
}

// Each direction of a tunnel ends on its own: a client that has said all it will and closes its
// half still hears the rest of the router's answer, which the router sends only once the half
// close has reached it.
TEST_F(ProxyTest, EachDirectionOfATunnelEndsOnItsOwn) {
  ScriptedRouter router([](tcp::socket& s) {
    beast::flat_buffer buffer;
    if (!ReadRequest(s, buffer)) return;
    if (!Send(s,
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n")) {
      return;
    }
    // Reading the request may have taken bytes beyond its head into the buffer. They already
    // belong to the tunnel, so they are collected before the socket is read again.
    std::string heard = beast::buffers_to_string(buffer.data());
    char buf[256];
    boost::system::error_code ec;
    while (!ec) heard.append(buf, s.read_some(asio::buffer(buf), ec));
    // Only an orderly end of the client's direction is answered. If the gateway turned the half
    // close into a reset, the error would be another one, nothing would be sent and the client's
    // comparison would fail.
    if (ec == asio::error::eof) Send(s, "heard: " + heard);
  });
  InProcessGateway gw(router.URL(), Accepting());
  Conn conn(gw.Port());
  conn.SendRaw(
      "GET /tunnel HTTP/1.1\r\nHost: a.example\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n");
  ASSERT_EQ(conn.Read().result_int(), 101);
  conn.SendRaw("bye");
  // This ends only the sending side and leaves the socket readable. Closing the socket instead
  // would throw away the answer the test waits for.
  ASSERT_EQ(::shutdown(conn.Socket().native_handle(), SHUT_WR), 0);
  // The read of the 101 head may already have pulled in the first tunnel bytes, so what lies in
  // the connection's buffer comes before anything read from the socket.
  std::string rest = beast::buffers_to_string(conn.Buffer().data());
  char buf[256];
  boost::system::error_code ec;
  while (!ec) rest.append(buf, conn.Socket().read_some(asio::buffer(buf), ec));
  // A clean end of stream shows that the second direction was closed in its turn once the router
  // had finished, and not cut off together with the first.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(rest, "heard: bye");
}

// Each piece of an answer reaches the client before the router sends the next: the router waits
// until the client has seen the first event through the gateway.
TEST_F(ProxyTest, AnswerPiecesReachTheClientOneByOne) {
  // Each event is 15 bytes long, which is where the chunk size "f" and the Content-Length of 30
  // below come from. Whoever changes the text must change those numbers as well.
  const std::string one = "data: event 1\n\n", two = "data: event 2\n\n";
  const struct {
    const char* name;
    std::string head, first, rest;
  } cases[] = {
      {"event stream, chunked",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       "f\r\n" + one + "\r\n", "f\r\n" + two + "\r\n0\r\n\r\n"},
      {"known length", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", one, two},
      {"until the router closes",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", one, two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables are used by reference from the router's thread, so they are declared before
    // the router and destroyed after it.
    Signal client_saw_first;
    std::atomic<bool> waited{false};
    ScriptedRouter router([&](tcp::socket& s) {
      beast::flat_buffer buffer;
      if (!ReadRequest(s, buffer) || !Send(s, c.head + c.first)) return;
      // The wait has a limit so that a gateway which buffers answers makes the test fail and not
      // hang: `waited` stays false, the rest is sent anyway and the client's loop can end.
      waited = client_saw_first.Wait(5s);
      Send(s, c.rest);
    });
    InProcessGateway gw(router.URL(), Accepting());
    Conn conn(gw.Port());
    conn.Write(Request(http::verb::get, "/events"));

    // buffer_body hands over body bytes as they arrive. A string body read to its end would return
    // only after the second event, too late to tell the router that the first had come.
    http::response_parser<http::buffer_body> p;
    http::read_header(conn.Socket(), conn.Buffer(), p);
    EXPECT_EQ(p.get().result_int(), 200);
    std::string got;
    char buf[4096];
    while (!p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      boost::system::error_code ec;
      http::read_some(conn.Socket(), conn.Buffer(), p, ec);
      // need_buffer means that the buffer given to the parser is used up; it asks for another
      // round and is no failure.
      if (ec == http::error::need_buffer) ec = {};
      ASSERT_FALSE(ec) << ec.message();
      // After a read, `size` holds the space left over. A first event of 15 bytes leaves 4081 of
      // the 4096, so 15 bytes are appended. The parser has already removed any chunk framing,
      // which lets the same comparison serve all three cases.
      got.append(buf, sizeof buf - p.get().body().size);
      if (got == one) client_saw_first.Set();
    }
    // The router stores `waited` before it sends the rest, so the value is settled once the client
    // has read the whole answer.
    EXPECT_TRUE(waited) << "the first event was held back until the router sent the second";
    EXPECT_EQ(got, one + two);
  }
}

// A streamed upload reaches the router piece by piece, and the trailer fields of chunked bodies
// cross in both directions; a request's trailers under the head's rules, so that none forges the
// identity or the credentials the router sees.
TEST_F(ProxyTest, UploadPiecesReachTheRouterOneByOneAndTrailersCross) {
  Signal router_saw_first;
  std::atomic<bool> waited{false};
  std::mutex mu;  // the router's thread writes what it saw; the test reads it
  std::string router_body, router_trailer;
  std::vector<std::string> router_fields;  // head and trailers, "Name: value"
  ScriptedRouter router([&](tcp::socket& s) {
    // The router's thread holds this lock until its handler returns. The test must therefore not
    // take it before it has read the answer; when it does, it waits for the handler to finish and
    // then sees everything the handler wrote.
    std::lock_guard lock(mu);
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> p;
    boost::system::error_code ec;
    http::read_header(s, buffer, p, ec);
    char buf[4096];
    while (!ec && !p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read_some(s, buffer, p, ec);
      if (ec == http::error::need_buffer) ec = {};
      router_body.append(buf, sizeof buf - p.get().body().size);
      // This fires as soon as the first piece is complete, while the client is still holding back
      // the second. The loop then goes on reading, so the handler does not depend on the test's
      // timing.
      if (router_body == "piece 1") router_saw_first.Set();
    }
    if (ec) return;
    // Beast's parser puts trailer fields into the same container as the head's. A forged trailer
    // that got through would therefore stand beside the genuine header in the loop below, much as
    // a router that merges trailers would see it.
    router_trailer = p.get()["X-Request-Sum"];
    for (const auto& f : p.get()) {
      router_fields.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
    }
    Send(s,
         "HTTP/1.1 200 OK\r\nTrailer: X-Answer-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\nok\r\n0\r\nX-Answer-Sum: 7\r\n\r\n");
  });
  InProcessGateway gw(router.URL(), Accepting());
  Conn conn(gw.Port());
  conn.SendRaw(
      "POST /upload HTTP/1.1\r\nHost: client.example\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-Request-Sum\r\n\r\n7\r\npiece 1\r\n");
  // The second piece is sent even if this times out, so a gateway that buffers uploads fails the
  // check on `waited` further down instead of blocking the test.
  waited = router_saw_first.Wait(5s);
  // X-Request-Sum is the one trailer that must cross. The others try to add identity, credentials,
  // forwarding data and a Host after the head has been checked. The spelling with underscores is
  // included because CGI-style servers map "_" and "-" to the same variable name.
  conn.SendRaw(
      "7\r\npiece 2\r\n0\r\nX-Request-Sum: 42\r\nX-Quorvex-App-Id: forged\r\n"
      "X_Quorvex_Organization_Id: forged\r\nX-Api-Key: forged-key\r\n"
      "Authorization: Bearer forged\r\nX-Forwarded-For: 203.0.113.9\r\n"
      "Forwarded: for=203.0.113.9\r\nHost: forged.example\r\n\r\n");
  auto res = conn.Read();
  EXPECT_TRUE(waited) << "the first piece was held back until the second came";
  EXPECT_EQ(res.result_int(), 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(router_body, "piece 1piece 2");
  EXPECT_EQ(router_trailer, "42");
  EXPECT_THAT(router_fields, Not(Contains(HasSubstr("forged"))));
  EXPECT_THAT(router_fields, Not(Contains(HasSubstr("203.0.113.9"))));
  // Exactly one such field, the one the gateway set, may reach the router. Zero would mean that
  // the filter for trailers had also removed the genuine header.
  EXPECT_THAT(router_fields, Contains(StartsWith("X-Quorvex-App-Id: ")).Times(1));
  EXPECT_EQ(res.body(), "ok");
  EXPECT_EQ(res["X-Answer-Sum"], "7");
  EXPECT_EQ(res[http::field::trailer], "X-Answer-Sum");
}

// A router named by an IPv6 literal is dialled at the address inside the brackets.
TEST_F(ProxyTest, ARouterAtAnIPv6LiteralIsReached) {
  ScriptedRouter router(
      [](tcp::socket& s) {
        beast::flat_buffer buffer;
        if (ReadRequest(s, buffer)) Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      },
      "::1");
  // This guards the test itself: without the brackets in the URL, the case it is meant for would
  // not be exercised.
  ASSERT_THAT(router.URL(), StartsWith("http://[::1]:"));
  InProcessGateway gw(router.URL(), Accepting());
  const auto res = Fetch(gw.Port(), "/v1/x");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "ok");
  EXPECT_THAT(gw.Records(), IsEmpty());
}

// A router that answers each request with its target and closes a kept-alive connection once
// it has been idle for `idle`.
ScriptedRouter::Serve ClosingIdleAfter(std::chrono::milliseconds idle) {
  // `idle` is captured by value because the returned function runs long after this call has ended.
  return [idle](tcp::socket& s) {
    beast::flat_buffer buffer;
    for (;;) {
      // The idle wait applies only when the buffer is empty. Bytes of a next request that were
      // read along with the previous one are no longer in the socket, so waiting for the socket to
      // become readable could miss them and close on a request already received.
      if (buffer.size() == 0 && !Readable(s, idle)) return;
      auto req = ReadRequest(s, buffer);
      if (!req) return;
      const std::string body(req->target());
      if (!Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body)) {
        return;
      }
    }
  };
}

// Sockets of this process in CLOSE-WAIT towards `port`: closed by that peer, not yet by us.
int CloseWaitTowards(unsigned short port) {
  int n = 0;
  // These tables cover the whole network namespace, so it is the peer's port that singles out the
  // connections of interest. IPv4 and IPv6 sockets are listed separately, and a table that does
  // not exist is skipped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char remote[64] = {}, state[8] = {};
      // The first two columns, the row number and the local address, are skipped; the remote
      // address and the state follow. The heading line also yields two words, but its
      // "rem_address" has no colon and so drops out below.
      if (std::sscanf(line, " %*s %*s %63s %7s", remote, state) != 2) continue;
      const char* colon = std::strrchr(remote, ':');
      // The port follows the last colon in hexadecimal: "0100007F:1F90" is port 8080. State 08 is
      // the kernel's code for CLOSE-WAIT.
      if (colon && std::strtoul(colon + 1, nullptr, 16) == port && std::string(state) == "08") ++n;
    }
    std::fclose(f);
  }
  return n;
}

// Kept-alive router connections that the router closes while they sit idle leave the pool at
// once; the requests after that reach the router on fresh ones, bodies or not.
TEST_F(ProxyTest, RouterClosingIdleConnectionsCostsNoRequest) {
  ScriptedRouter router(ClosingIdleAfter(300ms));
  InProcessGateway gw(router.URL(), Accepting());
  // This also holds while nothing has been accepted, 0 being equal to 0, so it says something only
  // after a request has gone through. The fetch of /first comes before its first use for that
  // reason.
  auto all_closed = [&] { return router.Closed() == router.Accepted(); };

  ASSERT_EQ(Fetch(gw.Port(), "/first").body(), "/first");
  ASSERT_TRUE(Eventually(all_closed));
  {
    Conn conn(gw.Port());
    // A POST without an Idempotency-Key may not be repeated, so a 200 here means that it went to a
    // fresh connection the first time and was not rescued by a second attempt.
    auto res = conn.Do(Request(http::verb::post, "/post", {}, "a body"));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res.body(), "/post");
  }

  std::vector<std::thread> burst;
  // The answers are not looked at; the parallel requests are there to leave several router
  // connections in the gateway's pools at once.
  for (int i = 0; i < 10; ++i) burst.emplace_back([&] { (void)Fetch(gw.Port(), "/burst"); });
  for (auto& t : burst) t.join();
  ASSERT_TRUE(Eventually(all_closed));
  // That the router has closed is not enough: until the gateway closes its own end, the socket
  // stays in CLOSE-WAIT and could still be picked for a request.
  EXPECT_TRUE(Eventually([&] { return CloseWaitTowards(router.Port()) == 0; }, 5s))
      << "connections the router closed sit half-closed in the pool";
  // There are more requests here than the ten of the burst, so stale connections left in the pools
  // would have a good chance of being hit.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto res = Fetch(gw.Port(), "/after");
    EXPECT_EQ(res.result_int(), 200) << res.body();
  }
  EXPECT_THAT(gw.Records(), IsEmpty());
}

// A router that closes each connection right after its answer, without saying so: the
// connection is back in the gateway's pool, not yet watched, when the next request comes. A
// request that cannot be sent twice must not be sent on it.
TEST_F(ProxyTest, ARouterThatClosesRightAfterAnsweringLosesNoRequest) {
  ScriptedRouter router([](tcp::socket& s) {
    beast::flat_buffer buffer;
    // The answer gives a length and does not say "Connection: close", so from its head alone the
    // connection looks reusable. The end of the handler then closes it.
    if (auto req = ReadRequest(s, buffer)) {
      (void)Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/post");
    }
  });
  InProcessGateway gw(router.URL(), Accepting());
  Conn conn(gw.Port());  // one client connection: one loop, one pool
  // From the second round on, the pool holds a connection that the router has already closed. The
  // POST cannot be repeated, so each round passes only if the gateway notices that before it
  // sends.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto res = conn.Do(Request(http::verb::post, "/post", {}, "a body"));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res.body(), "/post");
    // The router's end has reached the gateway before the next request does.
    ASSERT_TRUE(Eventually([&] { return router.Closed() == router.Accepted(); }));
  }
  EXPECT_THAT(gw.Records(), IsEmpty());
}

// A router that answers the first request on each connection and, of the second, reads the
// whole request and then goes away without a word, as a router that restarts does. It counts the
// requests for /charge that it read.
ScriptedRouter::Serve GoneAfterReadingTheSecond(std::atomic<int>& charges) {
  return [&charges](tcp::socket& s) {
    beast::flat_buffer buffer;
    // `n` counts the requests on this one connection. Request 0 is answered, which puts the
    // connection back into the gateway's pool; request 1 is read and then dropped. A repeat on a
    // fresh connection starts again at 0 and gets its answer.
    for (int n = 0;; ++n) {
      auto req = ReadRequest(s, buffer);
      if (!req) return;
      // The count goes up before the handler gives up, so a request that was read but never
      // answered counts too. It is shared by all connections, hence the atomic.
      if (req->target() == "/charge") ++charges;
      if (n == 1) return;
      if (!Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  };
}

// A request that a reused router connection took and never answered is sent again on a fresh
// one only when repeating it is safe: an idempotent method, or an Idempotency-Key. Anything else
// reached the router once, and the client hears that the router failed.
TEST_F(ProxyTest, OnlyWhatIsSafeToRepeatIsSentAgainAfterAReusedConnectionDies) {
  // `want_charges` tells how often the router read the request. One means that it was not repeated
  // and the client got the 502; two means once on the connection that died and once more on the
  // fresh one that answered 200.
  const struct {
    const char* name;
    http::verb method;
    Headers headers;
    unsigned want_status;
    int want_charges;
  } cases[] = {
      {"POST", http::verb::post, {}, 502, 1},
      {"PATCH", http::verb::patch, {}, 502, 1},
      {"POST with an Idempotency-Key", http::verb::post, {{"Idempotency-Key", "k-1"}}, 200, 2},
      {"PUT", http::verb::put, {}, 200, 2},
      {"DELETE", http::verb::delete_, {}, 200, 2},
      {"GET", http::verb::get, {}, 200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> charges{0};
    ScriptedRouter router(GoneAfterReadingTheSecond(charges));
    InProcessGateway gw(router.URL(), Accepting());
    Conn conn(gw.Port());  // one client connection: one loop, one pool
    // This request is the first on the router connection and leaves it in the pool, so the /charge
    // that follows is the second one there, which the router drops.
    ASSERT_EQ(conn.Do(Request(http::verb::get, "/first")).result_int(), 200);
    const auto res = conn.Do(Request(c.method, "/charge", c.headers, "amount=5"));
    EXPECT_EQ(res.result_int(), c.want_status) << res.body();
    EXPECT_EQ(charges, c.want_charges);
  }
}

// A router that answers "ok" to every request on a connection it keeps open, framed as the
// target says: /chunked, /close (saying "Connection: close", yet keeping it open), or a length.
ScriptedRouter::Serve AnsweringAsTheTargetSays() {
  return [](tcp::socket& s) {
    beast::flat_buffer buffer;
    while (auto req = ReadRequest(s, buffer)) {
      const std::string target(req->target());
      std::string answer = "HTTP/1.1 200 OK\r\n";
      std::string body = "ok";
      if (target == "/chunked") {
        answer += "Transfer-Encoding: chunked\r\n";
        // The chunked form spells out its framing: a chunk of two bytes, "ok", then the empty last
        // chunk. Without that last chunk the answer would never end, since the router keeps the
        // connection open.
        body = "2\r\nok\r\n0\r\n\r\n";
      } else {
        // The router announces a close but goes on serving. Were the gateway to reuse the
        // connection regardless, the next request would succeed and only the count of accepted
        // connections would give it away.
        if (target == "/close") answer += "Connection: close\r\n";
        answer += "Content-Length: 2\r\n";
      }
      answer += "\r\n";
      // The answer to HEAD carries the same head as a GET would, Content-Length: 2 included, but
      // no body. A gateway that waited for those two bytes would hang.
      if (req->method() != http::verb::head) answer += body;
      if (!Send(s, answer)) return;
    }
  };
}

struct ReuseCase {
  const char* name;
  http::verb method;
  std::string target;
  bool reused;  // the next request goes on the same router connection
};

// A router connection serves the next request only once an exchange has ended whole: its
// answer read to the end and the router not asking for the connection to close.
TEST_F(ProxyTest, RouterConnectionServesAgainOnlyAfterAWholeExchange) {
  const ReuseCase cases[] = {
      {"an answer of known length", http::verb::get, "/length", true},
      {"a chunked answer", http::verb::get, "/chunked", true},
      {"the answer to HEAD", http::verb::head, "/length", true},
      {"an answer saying Connection: close", http::verb::get, "/close", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRouter router(AnsweringAsTheTargetSays());
    InProcessGateway gw(router.URL(), Accepting());
    Conn conn(gw.Port());  // one client connection, so both requests run on one loop
    auto first = conn.Do(Request(c.method, c.target));
    ASSERT_EQ(first.result_int(), 200);
    auto second = conn.Do(Request(http::verb::get, "/length"));
    ASSERT_EQ(second.result_int(), 200);
    EXPECT_EQ(second.body(), "ok");
    // Both requests succeed either way, so reuse shows only here: one accepted connection if the
    // second request went on the first's, two if a new one was opened.
    EXPECT_EQ(router.Accepted(), c.reused ? 1 : 2);
  }
}

TEST_F(ProxyTest, IdleRouterConnectionsCloseAfterTheIdleTimeout) {
  // The router's own limit of 120 s lies far above the gateway's 300 ms, so the closing seen here
  // can only be the gateway's doing.
  ScriptedRouter router(ClosingIdleAfter(120s));
  ProxyOptions options;
  options.idle_conn_timeout = 300ms;
  InProcessGateway gw(router.URL(), Accepting(), Unlimited(), options);
  std::vector<std::thread> burst;
  for (int i = 0; i < 10; ++i) {
    burst.emplace_back([&] { EXPECT_EQ(Fetch(gw.Port(), "/burst").result_int(), 200); });
  }
  for (auto& t : burst) t.join();
  // With no connection accepted, the comparison below would hold as 0 equal to 0 and prove
  // nothing.
  ASSERT_GT(router.Accepted(), 0);
  EXPECT_TRUE(Eventually([&] { return router.Closed() == router.Accepted(); }))
      << router.Accepted() - router.Closed() << " of " << router.Accepted()
      << " router connections still open";
}

// A router whose listen queue is full never completes a connection: the attempt gives up after
// the connect time-out instead of the kernel's two minutes.
TEST_F(ProxyTest, RouterThatNeverAcceptsGets502AfterTheConnectTimeout) {
  asio::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  // A backlog of 0 asks for the shortest queue, and nothing here ever calls accept, so the few
  // connections made below are enough to fill it.
  full.listen(0);
  const auto endpoint = full.local_endpoint();
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(io).open(tcp::v4());
    // Connecting must not block: once the queue is full, a blocking connect would hang the test
    // itself. The sockets stay in the vector so that their places in the queue remain taken until
    // the gateway has tried.
    queued.back().non_blocking(true);
    // Queued or still in progress: either way the queue fills.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(endpoint.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(queued.back().native_handle(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ProxyOptions options;
  options.connect_timeout = 300ms;
  InProcessGateway gw("http://127.0.0.1:" + std::to_string(endpoint.port()), Accepting(),
                      Unlimited(), options);
  ExpectErrorAnswer(Fetch(gw.Port(), "/x"), http::status::bad_gateway, kUnavailable);
  auto records = gw.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Get(records[0], "msg"), "could not reach the router");
  // The text tells a connection attempt that ran out of time from one that was refused, which
  // would also have given a 502.
  EXPECT_THAT(Get(records[0], "error"), HasSubstr("i/o timeout"));
}

// The answers the gateway writes itself to HEAD have no body: a byte of one would be read as the
// start of the next answer on the connection.
TEST_F(ProxyTest, RefusalsOfHeadHaveNoBody) {
  auto spent = std::make_shared<limiter>(1e-6, 1);
  // This spends the only token of app-1, the app under which accepted requests run, so the very
  // first request through the gateway is already over the limit.
  ASSERT_TRUE(spent->allow("app-1"));
  const struct {
    const char* name;
    std::string upstream;
    std::shared_ptr<const tessivo::auth::Authenticator> auth;
    std::shared_ptr<limiter> lim;
    unsigned status;
  } cases[] = {
      {"401", UpstreamURL(), Refusing(), Unlimited(), 401},
      {"429", UpstreamURL(), Accepting(), spent, 429},
      {"502", "http://127.0.0.1:" + std::to_string(ClosedPort()), Accepting(), Unlimited(), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessGateway gw(c.upstream, c.auth, c.lim);
    Conn conn(gw.Port());
    auto head = conn.Do(Request(http::verb::head, "/x"));
    EXPECT_EQ(head.result_int(), c.status);
    EXPECT_EQ(head[http::field::content_type], "application/json");
    // The head must announce the length that the same refusal has for GET, even though no body
    // follows it.
    EXPECT_NE(head[http::field::content_length], "0");
    // The GET goes on the same connection and must parse as an answer of its own, with the same
    // status and now with the error body.
    auto next = conn.Do(Request(http::verb::get, "/x"));
    EXPECT_EQ(next.result_int(), c.status);
    EXPECT_THAT(next.body(), StartsWith("{\"error\":"));
  }
}

// A router body that ends before its declared length: the client gets the router's head and what
// came, then a cut connection; the router did answer, so there is no 502 and no record.
TEST_F(ProxyTest, RouterBodyEndingEarlyIsRelayedThenCut) {
  ScriptedRouter router([](tcp::socket& s) {
    beast::flat_buffer buffer;
    // Ten bytes of the hundred announced are sent, and the connection ends with the handler.
    if (ReadRequest(s, buffer)) Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  });
  InProcessGateway gw(router.URL(), Accepting());
  Conn conn(gw.Port());
  conn.Write(Request(http::verb::get, "/short"));
  http::response_parser<http::string_body> p;
  boost::system::error_code ec;
  http::read(conn.Socket(), conn.Buffer(), p, ec);
  // partial_message is Beast's error for a connection that ends in the middle of a body. The
  // client must see it, because a clean end would pass off the ten bytes as the whole answer.
  EXPECT_EQ(ec, http::error::partial_message);
  EXPECT_EQ(p.get().result_int(), 200);
  EXPECT_EQ(p.get().body(), "only ten b");
  EXPECT_THAT(gw.Records(), IsEmpty());
}

// Interim answers mean nothing to an HTTP/1.0 client: it gets only the final one.
TEST_F(ProxyTest, InterimAnswersReachOnlyHttp11Clients) {
  ScriptedRouter router([](tcp::socket& s) {
    beast::flat_buffer buffer;
    if (!ReadRequest(s, buffer)) return;
    Send(s,
         "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  InProcessGateway gw(router.URL(), Accepting());
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    Conn conn(gw.Port());
    // With "Connection: close" the gateway ends the connection after the answer, so reading to the
    // end of the stream yields everything it sent, interim answers included.
    conn.SendRaw(std::string("GET / HTTP/") + version +
                 "\r\nHost: client.example\r\nConnection: close\r\n\r\n");
    std::string raw;
    boost::system::error_code ec;
    asio::read(conn.Socket(), asio::dynamic_buffer(raw), ec);
    if (std::string_view(version) == "1.0") {
      // The final answer must be the very first thing the client reads, and its status line
      // carries the client's version although the router wrote HTTP/1.1.
      EXPECT_THAT(raw, StartsWith("HTTP/1.0 200 OK\r\n"));
    } else {
      EXPECT_THAT(raw, StartsWith("HTTP/1.1 103 Early Hints\r\n"));
      EXPECT_THAT(raw, HasSubstr("\r\n\r\nHTTP/1.1 200 OK\r\n"));
    }
    EXPECT_THAT(raw, testing::EndsWith("\r\n\r\nok"));
  }
}

// Three sources are covered: a router answer without a date, to which the gateway adds one, a
// refusal that the gateway writes itself, and a router answer that has its own date, which must be
// kept.
TEST_F(ProxyTest, EveryAnswerCarriesADate) {
  constexpr const char* kRouterDate = "Mon, 01 Jan 2024 00:00:00 GMT";
  ScriptedRouter router([&](tcp::socket& s) {
    beast::flat_buffer buffer;
    while (auto req = ReadRequest(s, buffer)) {
      const std::string date =
          req->target() == "/dated" ? std::string("Date: ") + kRouterDate + "\r\n" : "";
      if (!Send(s, "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n")) return;
    }
  });
  InProcessGateway open(router.URL(), Accepting());
  InProcessGateway closed(router.URL(), Refusing());
  const std::regex http_date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  auto undated = Fetch(open.Port(), "/undated");
  EXPECT_TRUE(std::regex_match(std::string(undated[http::field::date]), http_date))
      << undated[http::field::date];
  auto refused = Fetch(closed.Port(), "/x");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_TRUE(std::regex_match(std::string(refused[http::field::date]), http_date))
      << refused[http::field::date];
  auto dated = Fetch(open.Port(), "/dated");
  // The count rules out a second Date beside the router's. The fixed day in 2024 could not come
  // from the gateway's clock, so an overwritten value would show as well.
  EXPECT_EQ(dated.count(http::field::date), 1u);
  EXPECT_EQ(dated[http::field::date], kRouterDate);
}

constexpr uint64_t kLarge = 64ull << 20;

TEST_F(ProxyTest, LargeRequestBodyStreamsToTheRouter) {
  std::string body(kLarge, '\0');
  // A xorshift generator with a fixed start gives the same irregular bytes on each run, so pieces
  // that were lost, repeated or swapped change the hash. The start must not be zero, since the
  // generator would then produce nothing but zeros.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : body) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string sha = Sha256Hex(body);

  InProcessGateway gw(UpstreamURL(), Accepting());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Conn conn(gw.Port(), 300s);
    http::request<http::buffer_body> req{http::verb::post, "/upload", 11};
    req.set(http::field::host, kClientHost);
    if (chunked) {
      req.chunked(true);
    } else {
      req.content_length(body.size());
    }
    // No data but more to come: the serializer can write the head by itself and then asks for a
    // buffer instead of ending the message.
    req.body().data = nullptr;
    req.body().more = true;
    http::request_serializer<http::buffer_body> sr{req};
    http::write_header(conn.Socket(), sr);
    constexpr size_t kPiece = 1 << 20;
    // The 64 MiB go out as 64 pieces of 1 MiB. Each write returns need_buffer once its piece is
    // sent, which only means that the serializer is ready for the next.
    for (size_t off = 0; off < body.size(); off += kPiece) {
      req.body().data = body.data() + off;
      req.body().size = std::min(kPiece, body.size() - off);
      req.body().more = true;
      boost::system::error_code ec;
      http::write(conn.Socket(), sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      ASSERT_FALSE(ec) << ec.message();
    }
    req.body().data = nullptr;
    req.body().size = 0;
    // This last write carries no data and ends the message. In the chunked case it produces the
    // final empty chunk, without which the router would go on waiting for more.
    req.body().more = false;
    boost::system::error_code ec;
    http::write(conn.Socket(), sr, ec);
    ASSERT_FALSE(ec) << ec.message();

    auto res = conn.Read();
    ASSERT_EQ(res.result_int(), 200);
    Echo echo = EchoOf(res);
    EXPECT_EQ(echo.body_bytes, kLarge);
    EXPECT_EQ(echo.body_sha256, sha);
    // The client's framing must survive as it was: a body of known length keeps its
    // Content-Length, and a chunked one is not collected first to find out its length.
    if (chunked) {
      EXPECT_THAT(echo.Values("Transfer-Encoding"), ElementsAre("chunked"));
      EXPECT_THAT(echo.Values("Content-Length"), IsEmpty());
    } else {
      EXPECT_THAT(echo.Values("Content-Length"), ElementsAre(std::to_string(kLarge)));
      EXPECT_THAT(echo.Values("Transfer-Encoding"), IsEmpty());
    }
  }
}

TEST_F(ProxyTest, LargeResponseBodyStreamsToTheClient) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    Conn conn(gw.Port(), 300s);
    conn.Write(Request(http::verb::get,
                       "/bytes?n=" + std::to_string(kLarge) + (chunked ? "&chunked=1" : "")));
    http::response_parser<http::buffer_body> p;
    // Beast limits the body of a response by default to less than the 64 MiB read here, so the
    // limit has to be lifted.
    p.body_limit(boost::none);
    http::read_header(conn.Socket(), conn.Buffer(), p);
    ASSERT_EQ(p.get().result_int(), 200);
    EXPECT_EQ(p.chunked(), chunked);
    if (!chunked) {
      EXPECT_EQ(p.get()[http::field::content_length], std::to_string(kLarge));
    }

    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    // The largest value stands for "no wrong byte". The first mismatch replaces it and ends the
    // comparing, so a failure reports one offset and not millions of them.
    uint64_t first_wrong = UINT64_MAX;
    while (!p.is_done()) {
      p.get().body().data = buf.data();
      p.get().body().size = buf.size();
      boost::system::error_code ec;
      http::read(conn.Socket(), conn.Buffer(), p, ec);
      if (ec == http::error::need_buffer) ec = {};
      ASSERT_FALSE(ec) << ec.message() << " after " << total << " bytes";
      const size_t n = buf.size() - p.get().body().size;
      for (size_t i = 0; i < n && first_wrong == UINT64_MAX; ++i) {
        // The router's bytes run through the alphabet by their offset in the whole body: offset 27
        // must be 'b', since 27 % 26 is 1. `total` is the offset at which this piece starts, so it
        // may grow only after the loop.
        if (buf[i] != static_cast<char>('a' + (total + i) % 26)) first_wrong = total + i;
      }
      total += n;
    }
    EXPECT_EQ(total, kLarge);
    EXPECT_EQ(first_wrong, UINT64_MAX) << "first wrong byte at " << first_wrong;
  }
}

// HEAD, 204 and 304 end with their head, whatever that head says about length or framing. The
// gateway must relay the head and neither wait for a body nor write one; an empty `content_length`
// leaves that header unchecked.
TEST_F(ProxyTest, AnswersWithoutBodyLeaveTheConnectionUsable) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const struct {
    http::verb verb;
    std::string target;
    unsigned status;
    std::string content_length;  // as relayed; empty: none expected
  } cases[] = {
      {http::verb::head, "/bytes?n=1000", 200, "1000"},
      {http::verb::head, "/bytes?n=1000&chunked=1", 200, ""},
      {http::verb::head, "/echo", 200, ""},
      {http::verb::get, "/status/204", 204, ""},
      {http::verb::get, "/status/304", 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.verb)) + " " + c.target);
    Conn conn(gw.Port());
    auto res = conn.Do(Request(c.verb, c.target));
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), "");
    if (!c.content_length.empty()) {
      EXPECT_EQ(res[http::field::content_length], c.content_length);
    }
    // A stray body byte would be read as the start of the next answer.
    auto next = conn.Do(Request(http::verb::get, "/after"));
    ASSERT_EQ(next.result_int(), 200);
    EXPECT_EQ(EchoOf(next).target, "/after");
  }
}

TEST_F(ProxyTest, KeptAliveClientConnectionCarriesRequestAfterRequest) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  Conn conn(gw.Port());
  // The client's port is compared after the rounds: the same number shows that the requests
  // travelled on one connection and that none of them forced a reconnect.
  const unsigned short local_port = conn.Socket().local_endpoint().port();
  // The second round starts right after a chunked answer, so each kind of answer, the 404
  // included, is shown to leave the connection ready for another request.
  for (int round = 0; round < 2; ++round) {
    auto a = conn.Do(Request(http::verb::get, "/a"));
    EXPECT_EQ(EchoOf(a).target, "/a");
    auto b = conn.Do(Request(http::verb::post, "/b", {}, "xyz"));
    EXPECT_EQ(EchoOf(b).body_bytes, 3u);
    auto missing = conn.Do(Request(http::verb::get, "/status/404"));
    EXPECT_EQ(missing.result_int(), 404);
    auto stream = conn.Do(Request(http::verb::get, "/bytes?n=100&chunked=1"));
    EXPECT_EQ(stream.body().size(), 100u);
    for (const auto* res : {&a, &b, &missing, &stream}) EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_EQ(conn.Socket().local_endpoint().port(), local_port);
  // The client's own "Connection: close" ends it after the answer.
  auto last = conn.Do(Request(http::verb::get, "/last", {{"Connection", "close"}}));
  EXPECT_EQ(EchoOf(last).target, "/last");
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(conn.PeerClosed());
}

// An HTTP/1.0 client cannot read chunked framing: an answer of unknown length reaches it as
// the bare body, ended by closing the connection.
TEST_F(ProxyTest, Http10ClientGetsBodiesItCanRead) {
  std::string bytes(100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  const std::pair<std::string, std::string> cases[] = {
      {"/bytes?n=100", bytes},
      {"/bytes?n=100&chunked=1", bytes},
      {"/sse?n=2&interval_ms=10", "data: event 1\n\ndata: event 2\n\n"},
  };
  InProcessGateway gw(UpstreamURL(), Accepting());
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    Conn conn(gw.Port());
    // An HTTP/1.0 request without a Connection header does not ask for keep-alive, so the gateway
    // closes after the answer and the client can read to the end of the stream.
    conn.SendRaw("GET " + target + " HTTP/1.0\r\nHost: client.example\r\n\r\n");
    std::string raw;
    boost::system::error_code ec;
    asio::read(conn.Socket(), asio::dynamic_buffer(raw), ec);
    EXPECT_EQ(ec, asio::error::eof);
    const size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    const std::string head = tessivo::ToLowerASCII(raw.substr(0, end));
    EXPECT_THAT(head, StartsWith("http/1."));
    EXPECT_THAT(head, HasSubstr(" 200 "));
    EXPECT_THAT(head, Not(HasSubstr("transfer-encoding"))) << head;
    // The 4 skips the blank line after the head. The comparison is with the raw bytes, so a chunk
    // size left in the body would show even if the head did not mention chunking.
    EXPECT_EQ(raw.substr(end + 4), body);
  }
}

TEST_F(ProxyTest, ConcurrentClientsEachGetTheirOwnAnswer) {
  // With NoAuth each client can name its own app, so an identity that slipped from one request
  // into another would show up in the echo.
  InProcessGateway gw(UpstreamURL(), NoAuth());
  constexpr int kClients = 8;
  constexpr int kRounds = 30;
  std::mutex mu;
  std::vector<std::string> problems;
  // The client threads collect their findings as text under the lock, and the test checks the list
  // once after they have ended.
  auto problem = [&](int c, int r, const std::string& what) {
    std::lock_guard lock(mu);
    problems.push_back("client " + std::to_string(c) + " round " + std::to_string(r) + ": " + what);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value: the loop changes it while the threads are already running.
    clients.emplace_back([&, c] {
      try {
        Conn conn(gw.Port());
        const std::string app = "app-" + std::to_string(c);
        for (int r = 0; r < kRounds; ++r) {
          const std::string path = "/c" + std::to_string(c) + "/r" + std::to_string(r);
          // The size is different for each client and round (client 3 in round 4 uses 3004 bytes),
          // so an answer delivered to the wrong request has the wrong length.
          const size_t size = 1000 * c + r;
          if (r % 3 == 0) {
            auto res = conn.Do(Request(http::verb::get, path, {{"X-Quorvex-App-Id", app}}));
            auto echo = ParseEcho(res.body());
            if (!echo || echo->target != path ||
                echo->Values("X-Quorvex-App-Id") != std::vector{app}) {
              problem(c, r, "echo " + res.body());
            }
          } else if (r % 3 == 1) {
            auto res = conn.Do(Request(http::verb::get,
                                       "/bytes?n=" + std::to_string(size) + "&customer_id=" + app));
            std::string want(size, '\0');
            for (size_t i = 0; i < size; ++i) want[i] = static_cast<char>('a' + i % 26);
            if (res.body() != want)
              problem(c, r, "bytes of size " + std::to_string(res.body().size()));
          } else {
            // Each client fills its uploads with its own digit, so bytes mixed in from another
            // client change the hash even where the length is right.
            std::string body(size, static_cast<char>('0' + c));
            auto res = conn.Do(Request(http::verb::post, path, {{"X-Customer-Id", app}}, body));
            auto echo = ParseEcho(res.body());
            if (!echo || echo->target != path || echo->body_sha256 != Sha256Hex(body)) {
              problem(c, r, "upload " + res.body());
            }
          }
        }
      } catch (const std::exception& e) {
        // An exception that left the thread's function would terminate the whole test program, so
        // it is recorded instead; round -1 marks a finding that belongs to no particular round.
        problem(c, -1, e.what());
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_THAT(problems, IsEmpty());
}

// Kept-alive connections to the router go stale when it restarts; requests after that still
// reach it.
TEST_F(ProxyTest, RestartedRouterIsReachedAgain) {
  auto first = tessivo::test::StartUpstream();
  const std::string addr = "127.0.0.1:" + std::to_string(first.port);
  InProcessGateway gw(first.URL(), Accepting());
  // Several client connections, so that every event loop of the gateway keeps a router connection.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Fetch(gw.Port(), "/before").result_int(), 200);

  // The first router has to be gone before the second starts, because both use the same address
  // and the port must be free again.
  first.process.reset();
  auto second = tessivo::test::StartUpstream({"--addr", addr});
  // The gateway still points at the old address, so the rest says something only if the new router
  // really listens there.
  ASSERT_EQ(second.port, first.port);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto res = Fetch(gw.Port(), "/after");
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(EchoOf(res).target, "/after");
  }
}

TEST_F(ProxyTest, ExpectContinueLetsTheClientWaitForTheRouter) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  Conn conn(gw.Port());
  conn.SendRaw(
      "POST /upload HTTP/1.1\r\nHost: client.example:8081\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  // Nothing of the body has been sent: the interim answer must come first.
  http::response_parser<http::empty_body> interim;
  // Only the head is read, as an interim answer has no body. Bytes of the final answer read along
  // with it would stay in the connection's buffer for the later Read.
  http::read_header(conn.Socket(), conn.Buffer(), interim);
  EXPECT_EQ(interim.get().result_int(), 100);

  conn.SendRaw("hello");
  auto res = conn.Read();
  ASSERT_EQ(res.result_int(), 200);
  Echo echo = EchoOf(res);
  EXPECT_EQ(echo.body_bytes, 5u);
  EXPECT_EQ(echo.body_sha256, Sha256Hex("hello"));
  // The header is passed on to the router as well, not used up by the gateway.
  EXPECT_THAT(echo.Values("Expect"), ElementsAre("100-continue"));
}

// The client holds its body back until it is told to go on. A 100 before the refusal would make it
// send a body that nobody wants, so the first answer read here must already be the 401.
TEST_F(ProxyTest, ExpectContinueToARefusedRequestGetsTheRefusalOnly) {
  InProcessGateway gw(UpstreamURL(), Refusing());
  Conn conn(gw.Port());
  conn.SendRaw(
      "POST /upload HTTP/1.1\r\nHost: client.example:8081\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  ExpectErrorAnswer(conn.Read(), http::status::unauthorized, kUnauthenticated);
}

// If the gateway and the router could disagree on where a body ends, the router might take the
// remainder for another request, one that never passed authentication. Each of these heads allows
// more than one reading, or none, so the gateway refuses it and does not choose.
TEST_F(ProxyTest, AmbiguousFramingIsRefusedWith400) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  const std::string head = "POST /framing HTTP/1.1\r\nHost: client.example\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"Content-Length and Transfer-Encoding",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"Transfer-Encoding and Content-Length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"Transfer-Encoding gzip", head + "Transfer-Encoding: gzip\r\n\r\nhello"},
      {"Transfer-Encoding gzip, chunked",
       head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"two different Content-Length",
       head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
      {"a list of different Content-Length", head + "Content-Length: 5, 6\r\n\r\nhello!"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    bool closed = false;
    auto res = RawExchange(gw.Port(), bytes, &closed);
    EXPECT_EQ(res.result_int(), 400);
    // The echo route answers with a description of the request, so a body that parses as an echo
    // would mean that the request had reached the router.
    EXPECT_FALSE(ParseEcho(res.body())) << "forwarded: " << res.body();
    // Where the next request would start is unknown after such a head, so the connection cannot be
    // used further and must be closed.
    EXPECT_TRUE(closed);
  }
}

TEST_F(ProxyTest, RequestHeadOverOneMebibyteGets431) {
  InProcessGateway gw(UpstreamURL(), Accepting());
  bool closed = false;
  // The filler alone is 1 MiB, so the request line and the other header push the head over the
  // limit.
  auto big = RawExchange(gw.Port(),
                         "GET /big HTTP/1.1\r\nHost: client.example\r\nX-Filler: " +
                             std::string(1 << 20, 'f') + "\r\n\r\n",
                         &closed);
  EXPECT_EQ(big.result_int(), 431);
  EXPECT_TRUE(closed);

  // Well below the limit (and below what the upstream takes) a large head goes through whole.
  std::string head = "GET /big HTTP/1.1\r\nHost: client.example\r\n";
  // Twenty lines of 10 KiB make about 200 KiB. Each line has its own letter, from 'a' to 't', so
  // the check below notices a line that was lost, cut, merged with another or moved.
  for (char c = 'a'; c < 'a' + 20; ++c) head += "X-Filler: " + std::string(10 * 1024, c) + "\r\n";
  auto fine = RawExchange(gw.Port(), head + "\r\n", nullptr);
  ASSERT_EQ(fine.result_int(), 200);
  auto fillers = EchoOf(fine).Values("X-Filler");
  ASSERT_EQ(fillers.size(), 20u);
  for (size_t i = 0; i < fillers.size(); ++i) {
    EXPECT_EQ(fillers[i], std::string(10 * 1024, static_cast<char>('a' + i)));
  }
}

}  // namespace
}  // namespace gateway
