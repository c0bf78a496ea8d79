/*
 * Feeds client requests through Rewrite and compares the whole head meant for the router, as text,
 * with the one each table row expects. A row gives the request as strings; the loop builds a
 * message from them, splits its target with ParseTarget, fills an Inbound and an Outbound and
 * calls Rewrite. Ours, Join and HeadOf put the expected text together, so a row spells out only
 * what is particular to it. Since the text is compared whole, a header that is missing, left over
 * or out of order fails the row.
 */
#include "rewrite.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "head.hpp"
#include "target.hpp"

namespace gateway {
namespace {

namespace http = boost::beast::http;
using tessivo::auth::Principal;

using Lines = std::vector<std::string>;

// Rows are filled by position, so one that sets `want` has to give `client` too, even when it
// repeats the default.
struct RewriteCase {
  const char* name;
  std::string upstream;
  std::string request_line;  // method and target
  Lines headers;             // "Name: value", as the client sent them
  std::optional<Principal> principal;
  std::string client = "192.0.2.7";
  // The first entry is the method and target without the version, which HeadOf adds; the rest are
  // header lines in the order they are expected.
  Lines want;  // the head the router receives, line by line
  // What Rewrite leaves in Outbound::upgrade; it stays empty unless Connection names "upgrade".
  std::string want_upgrade = "";
};

const Principal kApp{"org-1", "app-1"};

// Our headers as they follow the client's: the Host, the identity, the forwarding headers.
Lines Ours(std::string host = "client.example:8081", std::string ip = "192.0.2.7",
           const Principal& p = kApp) {
  // Follows the order in which Rewrite sets these headers. An empty `host` stands for a client
  // that sent none: Host falls back to the upstream's router:8080, while X-Forwarded-Host is still
  // expected, with an empty value.
  return {"Host: " + (host.empty() ? "router:8080" : host),
          "X-Quorvex-Organization-Id: " + p.OrganizationID,
          "X-Quorvex-App-Id: " + p.AppID,
          "X-Forwarded-For: " + ip,
          "X-Forwarded-Host: " + host,
          "X-Forwarded-Proto: http"};
}

// Takes `a` by value and returns it, so calls nest: client lines, then Ours, then the TE, upgrade
// or framing lines that Rewrite sets last.
Lines Join(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each line ends in CRLF and an empty line closes the head, so with no headers the result is the
// request line followed by two CRLFs.
std::string HeadOf(const std::string& request_line, const Lines& lines) {
  std::string out = request_line + " HTTP/1.1\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  return out + "\r\n";
}

TEST(Rewrite, RouterGetsTheClientsRequestWithOurHeadersOnly) {
  const std::string kHost = "Host: client.example:8081";
  // In the customer_id row, "z=1;y=2&customer_id=9&b=2&a=1" loses customer_id because the caller
  // is verified, and "z=1;y=2" because it cannot be parsed; encoding what is left puts it in key
  // order, "a=1&b=2". The clean query "b=2&a=1" is not encoded again and keeps its order. The
  // health check has no principal, so its customer_id stays, and its identity headers are expected
  // with empty values.
  const RewriteCase cases[] = {
      {"the client's headers first, then ours",
       "http://router:8080",
       "GET /v1/x",
       {kHost, "Accept: */*", "X-Trace: abc"},
       kApp,
       "192.0.2.7",
       Join({"GET /v1/x", "Accept: */*", "X-Trace: abc"}, Ours())},
      {"forged identity and forwarding headers, in any case, are replaced (not appended to)",
       "http://router:8080",
       "GET /v1/x",
       {kHost, "x-quorvex-app-id: evil", "X-QUORVEX-ORGANIZATION-ID: evil",
        "X-Forwarded-For: 203.0.113.9", "x-forwarded-for: 10.0.0.1",
        "X-Forwarded-Host: evil.example", "X-Forwarded-Proto: https", "forwarded: for=x"},
       kApp,
       "192.0.2.7",
       Join({"GET /v1/x"}, Ours())},
      {"credentials and the customer id are stripped",
       "http://router:8080",
       "GET /v1/x",
       {kHost, "Authorization: Bearer t", "X-Api-Key: k", "x-api-key: k2", "X-Customer-Id: c",
        "authorization: Basic eDp5", "Accept: */*"},
       kApp,
       "192.0.2.7",
       Join({"GET /v1/x", "Accept: */*"}, Ours())},
      {"names that differ from ours only by '_' for '-' go with them",
       "http://router:8080",
       "GET /v1/x",
       {kHost, "X_Quorvex_App_Id: evil", "x_quorvex-organization_id: evil", "X_Api_Key: k",
        "X_Customer_Id: c", "X_Forwarded_For: 203.0.113.9", "x_forwarded_host: evil.example",
        "X_Forwarded_Proto: https", "X_Trace: kept", "X-Quorvex-App-Id-Extra: kept"},
       kApp,
       "192.0.2.7",
       Join({"GET /v1/x", "X_Trace: kept", "X-Quorvex-App-Id-Extra: kept"}, Ours())},
      {"hop-by-hop headers go, and those Connection names, ours among them",
       "http://router:8080",
       "GET /v1/x",
       {kHost, "Connection: X-Hop, X-Quorvex-App-Id", "Connection: x-forwarded-for", "X-Hop: 1",
        "Keep-Alive: timeout=5", "Proxy-Authorization: Basic eDp5", "Proxy-Connection: keep-alive",
        "TE: gzip", "Trailer: X-Sum", "X-Quorvex-App-Id: evil", "X-Forwarded-For: 203.0.113.9",
        "X-Kept: 1"},
       kApp,
       "192.0.2.7",
       Join({"GET /v1/x", "X-Kept: 1"}, Ours())},
      {"Te: trailers passes; an upgrade keeps its Connection and Upgrade",
       "http://router:8080",
       "GET /v1/socket",
       {kHost, "TE: trailers", "Connection: keep-alive, Upgrade", "Upgrade: websocket"},
       kApp,
       "192.0.2.7",
       Join(Join({"GET /v1/socket"}, Ours()),
            {"TE: trailers", "Connection: Upgrade", "Upgrade: websocket"}),
       "websocket"},
      {"the target joins the router's base path and query",
       "http://router:8080/base/?k=v",
       "GET /v1/x?x=1",
       {kHost},
       kApp,
       "192.0.2.7",
       Join({"GET /base/v1/x?k=v&x=1"}, Ours())},
      {"the target keeps its escapes; a base without a slash gets one",
       "http://router:8080/base",
       "GET /v1/a%2Fb/c%20d",
       {kHost},
       kApp,
       "192.0.2.7",
       Join({"GET /base/v1/a%2Fb/c%20d"}, Ours())},
      {"the query loses customer_id and the pairs that cannot be parsed",
       "http://router:8080",
       "GET /q?z=1;y=2&customer_id=9&b=2&a=1",
       {kHost},
       kApp,
       "192.0.2.7",
       Join({"GET /q?a=1&b=2"}, Ours())},
      {"a clean query passes as it came",
       "http://router:8080",
       "GET /q?b=2&a=1",
       {kHost},
       kApp,
       "192.0.2.7",
       Join({"GET /q?b=2&a=1"}, Ours())},
      {"the health check: no identity, customer_id kept, the router's Host when none came",
       "http://router:8080",
       "GET /health?customer_id=3",
       {"Authorization: Bearer t"},
       std::nullopt,
       "192.0.2.7",
       Join({"GET /health?customer_id=3"}, Ours("", "192.0.2.7", Principal{}))},
      {"an IPv4 client of an IPv6 listener is named in IPv4 form",
       "http://router:8080",
       "GET /v1/x",
       {kHost},
       kApp,
       "::ffff:192.0.2.7",
       Join({"GET /v1/x"}, Ours())},
      {"framing is restated last: a length",
       "http://router:8080",
       "POST /v1/x",
       {kHost, "Content-Length: 7", "Content-Type: text/plain"},
       kApp,
       "192.0.2.7",
       Join(Join({"POST /v1/x", "Content-Type: text/plain"}, Ours()), {"Content-Length: 7"})},
      {"framing is restated last: chunked, even when Connection names it",
       "http://router:8080",
       "POST /v1/x",
       {kHost, "Connection: Transfer-Encoding", "Transfer-Encoding: chunked"},
       kApp,
       "192.0.2.7",
       Join(Join({"POST /v1/x"}, Ours()), {"Transfer-Encoding: chunked"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string method = c.request_line.substr(0, c.request_line.find(' '));
    // Skips the method and the one space after it: for "GET /v1/x" the method has 3 characters and
    // the target starts at index 4.
    const std::string raw_target = c.request_line.substr(method.size() + 1);
    http::request<http::empty_body, Fields> from;
    from.method_string(method);
    from.target(raw_target);
    from.version(11);
    for (const auto& line : c.headers) {
      // The first colon ends the name, so the one before the port in "Host: client.example:8081"
      // stays in the value. Adding 2 skips the colon and one space, so header lines in the table
      // must be written with exactly that space.
      const size_t colon = line.find(':');
      // Adds without replacing, so rows can send a name twice, such as two Connection headers or
      // X-Forwarded-For in two spellings.
      from.insert(line.substr(0, colon), line.substr(colon + 2));
    }
    const auto target = ParseTarget(raw_target);
    // A fatal check: a target that does not parse ends the whole test, and the rows after it do
    // not run.
    ASSERT_TRUE(target);
    // The parsed URL is a view into the row's `upstream` string, and Outbound keeps that view, so
    // the string has to live until Rewrite has returned.
    const auto upstream = boost::urls::parse_uri(c.upstream);
    ASSERT_TRUE(upstream);

    // Inbound holds references and views, so `from`, `target` and the row must outlive the call.
    // The framing is read here from the client's own head, which is why the row whose Connection
    // header names Transfer-Encoding still expects "Transfer-Encoding: chunked": Rewrite drops the
    // field with the hop-by-hop ones and sets it again from `chunked`.
    const Inbound in{from.base(),
                     target->path,
                     target->query,
                     boost::asio::ip::make_address(c.client),
                     c.principal,
                     from.chunked(),
                     from.has_content_length()
                         ? std::optional<uint64_t>(std::stoull(std::string(from["Content-Length"])))
                         : std::nullopt};
    Outbound out(*upstream);
    Rewrite(in, out);
    // Drops the request line, which HeadOf takes as its own argument.
    const Lines want(c.want.begin() + 1, c.want.end());
    EXPECT_EQ(std::string_view(RequestHead(out.head)), HeadOf(c.want.front(), want));
    EXPECT_EQ(out.upgrade, c.want_upgrade);
  }
}

}  // namespace
}  // namespace gateway
