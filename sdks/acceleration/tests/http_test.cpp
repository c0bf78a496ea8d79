// The client against a real HTTP server on loopback: what the default doer sends, and how each
// answer is parsed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "acceleration/acceleration.hpp"
#include "testing/http_server.hpp"
#include "testing/resolver/silent.hpp"
#include "testing/socket_server.hpp"
#include "testing/tls_certs.hpp"

namespace acceleration {
namespace {

using tessivo::test::HttpServer;
using tessivo::test::SocketServer;

// The adjacent literals join into one JSON object. It carries a fraction with a zone offset and a
// key named "unknown", so each case that decodes it also shows that neither gets in the way.
constexpr char kConfig[] =
    R"({"created_at":"2026-01-02T03:04:05Z","id":"rc_1","name":"fast",)"
    R"("stt":{"diarize":true},"updated_at":"2026-01-02T03:04:06.5+01:00","unknown":[1]})";

std::shared_ptr<ClientWithResponses> ClientFor(const HttpServer& server,
                                               std::vector<ClientOption> options = {}) {
  auto client = NewClientWithResponses(server.URL(), std::move(options));
  EXPECT_TRUE(client.has_value());
  return *client;
}

// Which typed fields a record holds, by name: "JSON200", "" for none.
template <class R>
std::string TypedFields(const R& r) {
  // Names are joined with commas in the order of the calls below, so a record with two fields set
  // would give "JSON400,JSON500" and fail a comparison with either name.
  std::string set;
  auto note = [&](const char* name, bool present) {
    if (present) set += (set.empty() ? "" : ",") + std::string(name);
  };
  // The records of the three operations do not share all fields. The requires test turns a missing
  // member into a skipped line instead of a compile error, which lets one template serve them all.
  if constexpr (requires { r.JSON200; }) note("JSON200", r.JSON200.has_value());
  if constexpr (requires { r.JSON201; }) note("JSON201", r.JSON201.has_value());
  note("JSON400", r.JSON400.has_value());
  note("JSON401", r.JSON401.has_value());
  note("JSON403", r.JSON403.has_value());
  if constexpr (requires { r.JSON404; }) note("JSON404", r.JSON404.has_value());
  note("JSON500", r.JSON500.has_value());
  return set;
}

enum class Op { kList, kCreate, kUpdate };

// One canned answer and what the client must make of it. An empty `typed` means that no typed
// field may be set, and an empty `error` that no error text was decoded.
struct ParseCase {
  const char* name;
  Op op;
  const char* status_line;
  const char* content_type;
  std::string body;
  const char* typed;  // fields expected set
  const char* error;  // the Error text expected in that field, if any
};

class ParsedAnswers : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsedAnswers, FillTheFieldOfADocumentedJsonStatusOnly) {
  const ParseCase& c = GetParam();
  // The server gives the same answer to whatever it is asked, so a case depends on the operation
  // called and the answer alone.
  HttpServer server(
      [&](const std::string&) { return HttpServer::Reply(c.status_line, c.content_type, c.body); });
  auto client = ClientFor(server);
  RouterConfigRequest request{.Name = "fast"};

  std::string typed, status, body, error_text;
  // Generic because each operation returns a record type of its own; it copies out what the shared
  // checks after the switch compare.
  auto take = [&](const auto& r) {
    typed = TypedFields(*r);
    status = r->Status();
    body = r->Body;
    // The raw response must be there in every case, also when no typed field is filled.
    EXPECT_TRUE(r->HTTPResponse.has_value());
    // Only error fields that all three records have can be listed here; JSON404 is read in the
    // update case below.
    for (const auto* e : {&r->JSON400, &r->JSON401, &r->JSON403, &r->JSON500}) {
      if (*e) error_text = (*e)->Error;
    }
  };
  switch (c.op) {
    case Op::kList: {
      auto r = client->ListRouterConfigsWithResponse({});
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      take(r);
      // A body of "null" sets JSON200 to an empty list, so front() needs the second test.
      if (r->JSON200 && !r->JSON200->empty()) {
        EXPECT_EQ(r->JSON200->front().Id, "rc_1");
      }
      break;
    }
    case Op::kCreate: {
      auto r = client->CreateRouterConfigWithResponse({}, request);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      take(r);
      if (r->JSON201) {
        EXPECT_TRUE(r->JSON201->Stt->Diarize.value());
      }
      break;
    }
    case Op::kUpdate: {
      auto r = client->UpdateRouterConfigWithResponse({}, "rc_1", request);
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      take(r);
      if (r->JSON404) error_text = r->JSON404->Error;
      if (r->JSON200) {
        EXPECT_EQ(r->JSON200->Name, "fast");
      }
      break;
    }
  }
  // Comparing the whole list of names also catches a field that was filled in error, not just one
  // that is missing.
  EXPECT_EQ(typed, c.typed);
  // The reason phrase is compared as the server sent it, so "403 Go Away" must not turn into a
  // standard text.
  EXPECT_EQ(status, std::string(c.status_line));
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(error_text, c.error);
}

const std::string kErrorBody = R"({"error":"bad providers"})";

// A typed field is filled when the operation documents the status and the content type is JSON.
// "application/json; charset=utf-8" and "application/problem+json" count as JSON; "text/plain", no
// type at all and "application/JSON" do not. 201 is documented for create and 404 for update, so
// the same status on another operation leaves the fields empty. The lambda at the end turns the
// case name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ParsedAnswers,
    ::testing::Values(
        ParseCase{"list_200_charset", Op::kList, "200 OK", "application/json; charset=utf-8",
                  "[" + std::string(kConfig) + "]", "JSON200", ""},
        ParseCase{"list_200_null", Op::kList, "200 OK", "application/json", "null", "JSON200", ""},
        ParseCase{"list_200_plain_text", Op::kList, "200 OK", "text/plain",
                  "[" + std::string(kConfig) + "]", "", ""},
        ParseCase{"list_200_no_content_type", Op::kList, "200 OK", "", "[]", "", ""},
        ParseCase{"list_400", Op::kList, "400 Bad Request", "application/json", kErrorBody,
                  "JSON400", "bad providers"},
        ParseCase{"list_401", Op::kList, "401 Unauthorized", "application/json", kErrorBody,
                  "JSON401", "bad providers"},
        ParseCase{"list_403", Op::kList, "403 Forbidden", "application/json", kErrorBody, "JSON403",
                  "bad providers"},
        ParseCase{"list_500", Op::kList, "500 Internal Server Error", "application/problem+json",
                  kErrorBody, "JSON500", "bad providers"},
        ParseCase{"list_404_undocumented", Op::kList, "404 Not Found", "application/json",
                  kErrorBody, "", ""},
        ParseCase{"create_201", Op::kCreate, "201 Created", "application/json", kConfig, "JSON201",
                  ""},
        ParseCase{"create_200_undocumented", Op::kCreate, "200 OK", "application/json", kConfig, "",
                  ""},
        ParseCase{"create_409_undocumented", Op::kCreate, "409 Conflict", "application/json",
                  kErrorBody, "", ""},
        ParseCase{"create_404_undocumented", Op::kCreate, "404 Not Found", "application/json",
                  kErrorBody, "", ""},
        ParseCase{"create_400", Op::kCreate, "400 Bad Request", "application/json", kErrorBody,
                  "JSON400", "bad providers"},
        ParseCase{"update_200", Op::kUpdate, "200 OK", "application/json", kConfig, "JSON200", ""},
        ParseCase{"update_404", Op::kUpdate, "404 Not Found", "application/json",
                  R"({"error":"no such config"})", "JSON404", "no such config"},
        ParseCase{"update_reason_as_sent", Op::kUpdate, "403 Go Away", "text/html", "<p>no</p>", "",
                  ""},
        ParseCase{"upper_case_json_is_not_json", Op::kUpdate, "200 OK", "application/JSON", kConfig,
                  "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParsedAnswers, MalformedJsonFailsAfterTheWholeBodyIsReadAndTheConnectionClosed) {
  // Large enough that the server can only finish writing if the client reads to the end.
  const std::string body = "[" + std::string(4 << 20, ' ') + "{\"id\":";
  // The body is 4 MiB of spaces and then an object cut off after its key, so the decoder finds the
  // error only at the very end.
  HttpServer server(
      [&](const std::string&) { return HttpServer::Reply("200 OK", "application/json", body); });
  auto client = ClientFor(server);

  auto r = client->ListRouterConfigsWithResponse({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
  client.reset();  // its HTTP client keeps the connection alive until then
  // Waits for a close of either kind, so that a reset ends the wait at once and is then reported
  // by the clean_closes check below.
  ASSERT_TRUE(server.WaitUntil([](const auto& s) { return s.clean_closes + s.reset_closes == 1; }));
  const auto stats = server.Snapshot();
  // The server counts a response once it is written, which a client that stopped reading early
  // would have prevented.
  EXPECT_EQ(stats.responses_written, 1);
  EXPECT_EQ(stats.clean_closes, 1);
}

// A body nested deeper than kMaxJsonDepth fails with a decode error before the JSON library
// recurses into it, wherever the nesting sits: the whole body, or a value kept as raw JSON.
TEST(ParsedAnswers, ABodyNestedTooDeeplyFailsWithADecodeError) {
  // Builds `depth` openings, a 0 and as many closings: nested(2, "[", "]") is "[[0]]".
  auto nested = [](int depth, const std::string& open, const std::string& close) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += open;
    out += "0";
    for (int i = 0; i < depth; ++i) out += close;
    return out;
  };
  auto config_with = [](const std::string& overwrite) {
    // The value under "k" already sits four levels deep: the array, the config object, "stt" and
    // "overwrites". A change to this wrapper must be matched in the two limit cases below.
    return R"([{"id":"rc_1","name":"fast","stt":{"overwrites":{"k":)" + overwrite + "}}}]";
  };
  // With four levels around it, a raw value of kMaxJsonDepth - 4 levels comes to exactly the limit
  // and decodes, while kMaxJsonDepth - 3 is one level over and fails.
  const struct {
    const char* name;
    std::string body;
    bool decodes;
  } cases[] = {
      {"arrays", nested(100000, "[", "]"), false},
      {"objects", nested(100000, "{\"a\":", "}"), false},
      {"raw value, far too deep", config_with(nested(100000, "{\"a\":", "}")), false},
      {"raw value, one level too deep", config_with(nested(kMaxJsonDepth - 3, "{\"a\":", "}")),
       false},
      {"raw value, at the limit", config_with(nested(kMaxJsonDepth - 4, "{\"a\":", "}")), true},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const std::string&) {
      return HttpServer::Reply("200 OK", "application/json", c.body);
    });
    // The temporary client is gone after this statement; the checks below need only the result.
    auto r = ClientFor(server)->ListRouterConfigsWithResponse({});
    if (c.decodes) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_TRUE(r->JSON200.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The message is the same wherever the nesting sits, so the raw value is held to the same
      // limit as the body around it.
      EXPECT_EQ(r.error().Message(), "json: exceeded max depth") << c.name;
    }
  }
}

TEST(DefaultDoer, SendsTheRequestOverTheSocket) {
  HttpServer server(
      [](const std::string&) { return HttpServer::Reply("200 OK", "application/json", kConfig); });
  // The server URL has a path of its own, and the editor sets its headers on the request before it
  // is sent; both must show up in the raw bytes checked below.
  auto client = NewClientWithResponses(
      server.URL() + "/edge",
      {WithRequestEditorFn([](const tessivo::Context&, Request& req) -> tessivo::Status {
        req.Header.Set("api_key", "k1");
        req.Header.Set("authorization", "t1");
        return {};
      })});
  ASSERT_TRUE(client.has_value());
  // Diarize is set to false, not left unset, and so must appear in the JSON; the options left
  // unset must not.
  RouterConfigRequest request{.Name = "fast", .Stt = SttOptions{.Diarize = false}};

  auto r = (*client)->UpdateRouterConfigWithResponse({}, "a/b c", request);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(r->JSON200.has_value());

  const auto stats = server.Snapshot();
  ASSERT_EQ(stats.requests.size(), 1u);
  const std::string& raw = stats.requests[0];
  const std::string body = R"({"name":"fast","stt":{"diarize":false}})";
  // The "/edge" prefix stays in front of the operation path, and the id "a/b c" stays one segment:
  // its slash becomes %2F and its space %20.
  EXPECT_TRUE(raw.starts_with("PUT /edge/v1/router/configs/a%2Fb%20c HTTP/1.1\r\n")) << raw;
  EXPECT_NE(raw.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw;
  // Header names set in lower case go out with a capital first letter, "api_key" as "Api_key".
  EXPECT_NE(raw.find("\r\nApi_key: k1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nAuthorization: t1\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  // libcurl may add "Expect: 100-continue" to a request with a body and then wait for the server's
  // go-ahead, so the header must be absent.
  EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
  // The blank line followed by exactly this body, up to the end of the request, rules out extra
  // fields and trailing bytes.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n" + body)) << raw;
}

TEST(DefaultDoer, KeepsResponseHeadersAndStatus) {
  // Written out by hand to get a reason phrase of its own and one header twice in different letter
  // case.
  HttpServer server([](const std::string&) -> std::optional<std::string> {
    return "HTTP/1.1 202 Queued\r\ncontent-type: text/plain\r\nX-Trace: a\r\nx-trace: b\r\n"
           "Content-Length: 2\r\n\r\nok";
  });
  HttpClient doer;
  auto rsp = doer.Do(Request{.Method = "GET", .URL = server.URL() + "/"});
  ASSERT_TRUE(rsp.has_value()) << rsp.error().Message();
  EXPECT_EQ(rsp->StatusCode, 202);
  EXPECT_EQ(rsp->Status, "202 Queued");
  // Lookup ignores letter case: the server sent "content-type". The two X-Trace lines below are
  // likewise one header, with its values in the order they arrived.
  EXPECT_EQ(rsp->Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(rsp->Header.Values("X-TRACE"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rsp->Body, "ok");
}

TEST(DefaultDoer, RefusesAHeaderValueThatWouldSplitTheRequest) {
  HttpServer server([](const std::string&) { return HttpServer::Reply("200 OK", "", ""); });
  Request req{.Method = "GET", .URL = server.URL() + "/"};
  // Sent as it is, the line break would end this header and start a second one, X-Injected.
  req.Header.Set("X-Evil", "a\r\nX-Injected: 1");
  auto rsp = HttpClient().Do(req);
  ASSERT_FALSE(rsp.has_value());
  // The refusal has to come before anything is sent, so the server must not have seen a request.
  EXPECT_TRUE(server.Snapshot().requests.empty());
}

TEST(DefaultDoer, ReportsATransportFailureWithTheMethodAndUrl) {
  std::string url;
  {
    // The server lives just long enough to hand out a port that was in use a moment ago, which
    // gives a well-formed URL where a connection fails.
    HttpServer closed([](const std::string&) { return std::nullopt; });
    url = closed.URL() + "/v1/router/configs";
  }  // nothing listens there any more
  auto rsp = HttpClient().Do(Request{.Method = "GET", .URL = url});
  ASSERT_FALSE(rsp.has_value());
  // The method is written "Get" in errors, followed by the quoted URL; the reason after the colon
  // depends on the system and is left open.
  EXPECT_TRUE(rsp.error().Message().starts_with("Get \"" + url + "\": ")) << rsp.error().Message();
}

TEST(DefaultDoer, MasksAPasswordInTheUrlOfItsErrors) {
  std::string authority;
  {
    HttpServer closed([](const std::string&) { return std::nullopt; });
    // Dropping the scheme leaves host and port, so that a user and password can be put in front.
    authority = closed.URL().substr(std::string("http://").size());
  }  // nothing listens there any more
  auto rsp =
      HttpClient().Do(Request{.Method = "GET", .URL = "http://u1:s3cret@" + authority + "/v1"});
  ASSERT_FALSE(rsp.has_value());
  EXPECT_TRUE(rsp.error().Message().starts_with("Get \"http://u1:xxxxx@" + authority + "/v1\": "))
      << rsp.error().Message();
  // The check above covers only the start of the message; the password could still turn up in the
  // reason that follows.
  EXPECT_EQ(rsp.error().Message().find("s3cret"), std::string::npos) << rsp.error().Message();
}

TEST(DefaultDoer, CancellingTheContextAbortsAnExchangeInFlight) {
  HttpServer server([](const std::string&) { return std::nullopt; });  // never answers
  std::stop_source stop;
  // Waits until the request has reached the server, so the stop falls on an exchange in flight and
  // not on a call that has yet to start.
  std::thread canceller([&] {
    server.WaitUntil([](const auto& s) { return !s.requests.empty(); });
    stop.request_stop();
  });
  auto client = ClientFor(server);
  auto r = client->ListRouterConfigsWithResponse(tessivo::Context{.stop = stop.get_token()});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(tessivo::Is(r.error(), ErrCanceled)) << r.error().Message();
  // Either kind of close will do, since what matters is that an aborted exchange does not leave
  // its connection open.
  EXPECT_TRUE(server.WaitUntil([](const auto& s) { return s.clean_closes + s.reset_closes == 1; }));
}

TEST(DefaultDoer, ADeadlineEndsTheWait) {
  HttpServer server([](const std::string&) { return std::nullopt; });
  auto client = ClientFor(server);
  const auto now = std::chrono::steady_clock::now();

  // A deadline equal to the current time has already passed when the call looks at it.
  auto passed = client->ListRouterConfigsWithResponse(tessivo::Context{.deadline = now});
  ASSERT_FALSE(passed.has_value());
  EXPECT_TRUE(tessivo::Is(passed.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(server.Snapshot().requests.empty());  // nothing was sent

  // This call does reach a server, one that never answers, so only the deadline can end it.
  auto expiring = client->ListRouterConfigsWithResponse(
      tessivo::Context{.deadline = now + std::chrono::milliseconds(200)});
  ASSERT_FALSE(expiring.has_value());
  EXPECT_TRUE(tessivo::Is(expiring.error(), ErrDeadlineExceeded)) << expiring.error().Message();
}

// A name server that never answers: the call ends at its deadline all the same, and the lookup
// is left to end on its own (the child process exits while it is still waiting).
TEST(DefaultDoer, ADeadlineHoldsWhileTheNameLookupHangs) {
  // The callback's result comes back as the code compared at the end, where the message spells out
  // the values; 0 is success.
  const int code = tessivo::test::RunWithSilentResolver([] {
    auto client =
        NewClientWithResponses(std::string("http://") + tessivo::test::kUnansweredName + ":9", {});
    if (!client) return 3;
    const auto start = std::chrono::steady_clock::now();
    auto r = (*client)->ListRouterConfigsWithResponse(
        tessivo::Context{.deadline = start + std::chrono::seconds(1)});
    if (r || !tessivo::Is(r.error(), ErrDeadlineExceeded)) return 1;
    client->reset();  // the client's handles go too, without waiting for the lookup
    // The time includes the release of the client. The deadline is one second, and the bound of
    // ten leaves room for a slow machine while still catching a wait for the lookup.
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(10) ? 0 : 2;
  });
  EXPECT_EQ(code, 0) << "1: not a deadline error, 2: the lookup held the call, 3: no client";
}

TEST(DefaultDoer, ServesSeveralThreadsThroughOneClient) {
  HttpServer server(
      [](const std::string&) { return HttpServer::Reply("200 OK", "application/json", "[]"); });
  auto client = ClientFor(server);
  std::atomic<int> listed{0};
  {
    // The jthreads join when this block ends, so the counts below are read after the last call.
    // Four threads of five calls each give 20.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto r = client->ListRouterConfigsWithResponse({});
          // Checks go through the counter: a failed call in a thread shows up as a total below 20.
          if (r && r->JSON200) ++listed;
        }
      });
    }
  }
  EXPECT_EQ(listed.load(), 20);
  EXPECT_EQ(server.Snapshot().requests.size(), 20u);
}

TEST(DefaultDoer, SendsBackTheCookiesAResponseSetAfterTheRequestsOwn) {
  HttpServer server([](const std::string& request) -> std::optional<std::string> {
    // Only /login sets cookies; the second request gets an empty answer, as just what it sent
    // matters.
    if (!request.starts_with("GET /login ")) return HttpServer::Reply("200 OK", "", "");
    return "HTTP/1.1 200 OK\r\nSet-Cookie: session=s1; Path=/; HttpOnly\r\n"
           "Set-Cookie: theme=dark; Path=/settings\r\nContent-Length: 0\r\n\r\n";
  });
  HttpClient doer(std::chrono::milliseconds{0}, NewCookieJar());
  ASSERT_TRUE(doer.Do(Request{.Method = "GET", .URL = server.URL() + "/login"}).has_value());
  Request next{.Method = "GET", .URL = server.URL() + "/v1/router/configs"};
  // The caller's own cookie must be kept, with those from the jar added after it.
  next.Header.Set("Cookie", "own=1");
  ASSERT_TRUE(doer.Do(next).has_value());

  const auto stats = server.Snapshot();
  ASSERT_EQ(stats.requests.size(), 2u);
  // The jar is still empty when the first request goes out, so there must be no Cookie header at
  // all.
  EXPECT_EQ(stats.requests[0].find("Cookie:"), std::string::npos) << stats.requests[0];
  // The session cookie has Path=/ and applies to this URL. The theme cookie is limited to
  // /settings and must stay out, which the line break right after "s1" proves.
  EXPECT_NE(stats.requests[1].find("\r\nCookie: own=1; session=s1\r\n"), std::string::npos)
      << stats.requests[1];
}

// ---------------------------------------------------------------------------------------------
// Connections kept alive

Request Get(const std::string& url) { return Request{.Method = "GET", .URL = url}; }

TEST(KeptAlive, ARunOfRequestsAndTheClientsCopiesShareOneConnection) {
  HttpServer server([](const std::string&) { return HttpServer::Reply("200 OK", "", "ok"); });
  {
    HttpClient doer;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(doer.Do(Get(server.URL() + "/a")).has_value());
    // The copy shares the connections of the original, so its request must not open another one.
    HttpClient copy = doer;
    ASSERT_TRUE(copy.Do(Get(server.URL() + "/b")).has_value());
    const auto stats = server.Snapshot();
    EXPECT_EQ(stats.requests.size(), 6u);
    // Five requests from the client and one from its copy went over this one connection, and it is
    // still open while either object lives.
    EXPECT_EQ(stats.connections, 1);
    EXPECT_EQ(stats.clean_closes, 0);
  }
  // The last of the client and its copies closes it.
  EXPECT_TRUE(server.WaitUntil([](const auto& s) { return s.clean_closes == 1; }));
}

TEST(KeptAlive, CallsInParallelTakeConnectionsOfTheirOwnAndLaterCallsReuseThem) {
  // The first two requests are answered only once both are in: they are in flight together.
  std::latch both(2);
  // Counts requests so that only the first two use the latch. A latch works once, and an arrival
  // after it has reached zero is not allowed.
  std::atomic<int> seen{0};
  HttpServer server([&](const std::string&) {
    if (seen++ < 2) both.arrive_and_wait();
    return HttpServer::Reply("200 OK", "", "ok");
  });
  HttpClient doer;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] { EXPECT_TRUE(doer.Do(Get(server.URL() + "/")).has_value()); });
    }
  }
  // Neither of the two requests could be answered before the other had arrived, so one connection
  // could not have served both.
  EXPECT_EQ(server.Snapshot().connections, 2);
  // One request at a time now finds an idle connection each time, so the count stays at 2.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(doer.Do(Get(server.URL() + "/")).has_value());
  EXPECT_EQ(server.Snapshot().connections, 2);
}

TEST(KeptAlive, ARequestAfterTheServerClosedTheIdleConnectionGoesOverANewOne) {
  // Answers one request without asking to close, then closes the connection.
  SocketServer server([](boost::asio::ip::tcp::socket& socket) {
    // A GET has no body, so the request is complete at the blank line. It may arrive in pieces,
    // hence the loop.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = HttpServer::Reply("200 OK", "", "ok");
    ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  HttpClient doer;
  ASSERT_TRUE(doer.Do(Get(server.URL() + "/1")).has_value());
  // Waits up to 1000 times 10 ms, about ten seconds, for the server side to close. Without this
  // the second request could race the close and test something else.
  for (int i = 0; i < 1000 && server.Closed() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server.Closed(), 1);

  auto again = doer.Do(Get(server.URL() + "/2"));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(again->Body, "ok");
  // One connection for each request: the idle one was given up, and the caller saw no error.
  EXPECT_EQ(server.Accepted(), 2);
}

// One request read from a blocking socket, head and body; none when the client went away first.
std::optional<std::string> ReadRequest(boost::asio::ip::tcp::socket& socket) {
  // Holds whatever has arrived, which may already include part of the body when the head is
  // complete. The client must wait for its answer before it sends more, as bytes after the body
  // would be returned with this request.
  std::string got;
  char buf[4096];
  // Tests the condition before it reads, since recv would block for good if the bytes needed were
  // already here. It gives false when the peer closes or the read fails.
  auto fill = [&](const std::function<bool()>& done) {
    while (!done()) {
      const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!fill([&] { return got.find("\r\n\r\n") != std::string::npos; })) return std::nullopt;
  const std::size_t head = got.find("\r\n\r\n") + 4;
  std::size_t length = 0;
  // The name, colon and space take 16 characters, and stoul stops at the line break after the
  // number. The position test keeps the same words in a body from being taken for the header;
  // without the header the length stays 0.
  if (const auto at = got.find("Content-Length: "); at != std::string::npos && at < head) {
    length = std::stoul(got.substr(at + 16));
  }
  if (!fill([&] { return got.size() >= head + length; })) return std::nullopt;
  return got;
}

// A request that reaches a server on a reused connection which then closes without answering:
// libcurl sends it again on a new connection, which the client allows only for a method that may
// be repeated.
TEST(KeptAlive, ARequestLostOnAReusedConnectionIsSentAgainOnlyWhenItsMethodIsIdempotent) {
  // Two arrivals mean that the request was lost on the reused connection and sent again on a new
  // one. One arrival with an error means it was lost and given up; one without an error, that it
  // never used the old connection.
  const struct {
    std::string method;
    std::string body;
    int arrivals;       // of the request, at the server
    std::string error;  // after the method and URL; empty: answered
  } cases[] = {
      {"POST", R"({"name":"fast"})", 1,
       "the connection closed before an answer came; a POST is not sent again, as the server may "
       "have acted on it"},
      // Without a body to rewind, nothing would stop the second sending: it takes a new
      // connection from the start.
      {"POST", "", 1, ""},
      {"PATCH", R"({"name":"fast"})", 1,
       "the connection closed before an answer came; a PATCH is not sent again, as the server may "
       "have acted on it"},
      {"PUT", R"({"name":"fast"})", 2, ""},
      {"DELETE", "", 2, ""},
  };
  for (const auto& c : cases) {
    // The method alone would not tell the two POST cases apart.
    SCOPED_TRACE(c.method + " with a body of " + std::to_string(c.body.size()));
    // Guards arrivals and first, which the connection handlers and the test body share.
    std::mutex mu;
    int arrivals = 0;
    bool first = true;
    // The first connection answers its first request and takes the next without answering;
    // every later one answers.
    SocketServer server([&](boost::asio::ip::tcp::socket& socket) {
      bool drop_second;
      {
        std::lock_guard lock(mu);
        // Reads the flag and clears it in one step under the lock, so exactly one connection gets
        // true.
        drop_second = std::exchange(first, false);
      }
      for (int n = 0;; ++n) {
        // No request means that the client has closed its end, which is how the handler of a
        // connection that keeps answering comes to an end.
        const auto request = ReadRequest(socket);
        if (!request) return;
        // Counted before the drop below, so a request that gets no answer still counts as an
        // arrival. The GET that opens the connection is not counted.
        if (request->starts_with(c.method + " ")) {
          std::lock_guard lock(mu);
          ++arrivals;
        }
        // n is 1 for the second request on the connection; returning closes it after the request
        // was read but before an answer.
        if (drop_second && n == 1) return;
        const std::string answer = HttpServer::Reply("200 OK", "", "ok");
        ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
    // Declared after the server, so it is destroyed first and lets go of its connections while the
    // server still runs.
    HttpClient doer;
    // Leaves an idle connection behind, which the request under test can then reuse.
    ASSERT_TRUE(doer.Do(Get(server.URL() + "/1")).has_value());
    auto rsp = doer.Do({.Method = c.method, .URL = server.URL() + "/2", .Body = c.body});
    std::lock_guard lock(mu);
    EXPECT_EQ(arrivals, c.arrivals);
    if (c.error.empty()) {
      EXPECT_TRUE(rsp.has_value()) << rsp.error().Message();
    } else {
      ASSERT_FALSE(rsp.has_value());
      std::string op = c.method;
      // Turns "POST" into "Post", the form errors use in front of the URL; the reason after it
      // keeps the capitals.
      std::transform(op.begin() + 1, op.end(), op.begin() + 1, ::tolower);
      EXPECT_EQ(rsp.error().Message(), op + " \"" + server.URL() + "/2\": " + c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Certificate files, checked when the client is made

class CertificateFiles : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share these files and must not change them.
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/acceleration-files-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // Has to be set before the first call of Path, which dereferences it.
    dir_ = new std::string(dir);
    const auto ca = tessivo::test::Issue("Files Test CA", nullptr);
    const auto client = tessivo::test::IssueClient("client", ca);
    // Issued by the same CA as the first client certificate, so the key is the one thing that does
    // not fit when the two are mixed.
    const auto other = tessivo::test::IssueClient("other", ca);
    tessivo::test::WritePem(Path("ca.pem"), ca, false);
    tessivo::test::WritePem(Path("client.pem"), client, false);
    tessivo::test::WritePem(Path("client.key"), client, true);
    tessivo::test::WritePem(Path("other.key"), other, true);
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // test opens the file.
    std::ofstream(Path("text.pem")) << "not a certificate\n";
  }
  // The directory goes first, as its name is lost once the string is deleted.
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
  static std::string Quoted(const std::string& name) { return "\"" + Path(name) + "\""; }

  static std::string* dir_;
};

std::string* CertificateFiles::dir_ = nullptr;

TEST_F(CertificateFiles, AFileThatCannotBeUsedFailsTheClientAndEveryRequestBeforeAnythingIsSent) {
  // Only the start of each message is compared, since some messages end in a reason that the table
  // leaves open after the colon.
  struct Case {
    const char* what;
    HttpClientOptions options;
    std::string error;  // the start of the message
  };
  // Built inside the test because Path needs the directory made by SetUpTestSuite. A certificate
  // file given without a key file is expected to hold the key as well, so that error names
  // client.pem as the key.
  const std::vector<Case> cases = {
      {"missing CA file",
       {.CAFile = Path("none.pem")},
       "tls: CA file " + Quoted("none.pem") + ": No such file or directory"},
      {"CA file that is a directory",
       {.CAFile = *dir_},
       "tls: CA file \"" + *dir_ + "\": is a directory"},
      {"CA file without a certificate",
       {.CAFile = Path("text.pem")},
       "tls: CA file " + Quoted("text.pem") + ": "},
      {"missing CA directory",
       {.CADir = Path("none")},
       "tls: CA directory " + Quoted("none") + ": No such file or directory"},
      {"missing client certificate",
       {.CertFile = Path("none.pem"), .KeyFile = Path("client.key")},
       "tls: client certificate " + Quoted("none.pem") + ": No such file or directory"},
      {"key without a certificate",
       {.KeyFile = Path("client.key")},
       "tls: a client key (" + Quoted("client.key") + ") without a certificate"},
      {"certificate file without the key",
       {.CertFile = Path("client.pem")},
       "tls: client key " + Quoted("client.pem") + ": "},
      {"another certificate's key",
       {.CertFile = Path("client.pem"), .KeyFile = Path("other.key")},
       "tls: client key " + Quoted("other.key") + " does not match the certificate " +
           Quoted("client.pem")},
  };
  // A working server, so that a request sent in spite of the bad files would succeed and be
  // noticed.
  HttpServer server([](const std::string&) { return HttpServer::Reply("200 OK", "", ""); });
  for (const auto& c : cases) {
    auto made = NewHttpClient(c.options);
    ASSERT_FALSE(made.has_value()) << c.what;
    EXPECT_TRUE(made.error().Message().starts_with(c.error))
        << c.what << ": " << made.error().Message();

    // The constructor has no result to report a failure with, so the client keeps the error: Valid
    // gives it on demand, and each Do fails with it.
    HttpClient doer(c.options);
    EXPECT_FALSE(doer.Valid().has_value()) << c.what;
    auto rsp = doer.Do(Get(server.URL() + "/"));
    ASSERT_FALSE(rsp.has_value()) << c.what;
    // The reason is word for word the one NewHttpClient gave, behind the usual method and URL.
    EXPECT_EQ(rsp.error().Message(), "Get \"" + server.URL() + "/\": " + made.error().Message())
        << c.what;
  }
  // Counts connections and not requests: the failure must come before the client even connects.
  EXPECT_EQ(server.Snapshot().connections, 0);

  // Good files pass.
  EXPECT_TRUE(NewHttpClient({.CAFile = Path("ca.pem"),
                             .CADir = *dir_,
                             .CertFile = Path("client.pem"),
                             .KeyFile = Path("client.key")})
                  .has_value());
}

}  // namespace
}  // namespace acceleration
