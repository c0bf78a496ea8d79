// The gateway binary with its key store: real PostgreSQL, real keys and tokens, the stand-in
// upstream behind it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "acceleration/internal/auth/apikey.hpp"
#include "tessivo/crypto.hpp"
#include "testing/eventually.hpp"
#include "testing/gateway.hpp"
#include "testing/pg.hpp"
#include "testing/process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using tessivo::test::GatewayProcess;
using tessivo::test::IssueKey;
using tessivo::test::Key;
using tessivo::test::PgSchema;
using tessivo::test::TokenFor;
using tessivo::test::Process;
using tessivo::test::Stream;

// Runs the gateway as a separate process and drives it with plain HTTP requests over loopback. The
// gateway tests store a key, sign a token with its secret, send both through Get, then judge the
// status, the upstream's echo, the key's last_used_at or the gateway's log. The GatewayKeys tests
// run the key tool through Tool instead and check its exit code, its output and the tables. The
// constant below ties the sides together: a stored secret opens only if it was sealed under the
// value the gateway was started with.
constexpr char kKEK[] = "keyed test kek";

// Binding to port 0 makes the kernel pick an unused port. The acceptor closes on return, which
// leaves the port unbound for a server that is started later.
unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A status of 0 means that no complete response arrived. The echo stays null unless the body came
// from the upstream's echo route, so a null echo also marks an answer the gateway gave itself.
struct Answer {
  unsigned status = 0;
  std::string body;
  nlohmann::json echo;  // the upstream's view, when it answered
};

// Opens a new connection for each request, so no test depends on keep-alive. Failures to connect
// or read give a default Answer instead of throwing, and the caller's status check then reports 0.
Answer Get(unsigned short port, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "client.test");
  for (auto& [k, v] : headers) req.insert(k, v);
  // A write error is not acted on here: the read below overwrites ec, so an answer sent before the
  // whole request was taken can still be read.
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  Answer a{res.result_int(), res.body()};
  // The gateway's own refusals are JSON too, such as {"error":"unauthenticated"}, so the content
  // type alone cannot tell them from an echo. The leading "method" member does.
  if (res[http::field::content_type] == "application/json" && a.body.starts_with("{\"method\"")) {
    a.echo = nlohmann::json::parse(a.body);
  }
  return a;
}

// Takes the first header whose name matches, ignoring case. The echo must be an object: indexing a
// null one throws, so check for a 200 before calling this. The "<absent>" marker lets a test
// compare a missing header like any other value.
std::string Header(const nlohmann::json& echo, std::string_view name) {
  for (const auto& h : echo["headers"]) {
    if (beast::iequals(h[0].get<std::string>(), name)) return h[1];
  }
  return "<absent>";
}

// The gateway on the key store `dsn` under this file's KEK, with room for a burst of requests;
// constructed once it serves.
class Gateway : public GatewayProcess {
 public:
  // Construction does not need a reachable database, which KeyedStartup relies on. The check is an
  // EXPECT because GoogleTest's ASSERT macros cannot be used in a constructor; a gateway that
  // fails to serve is recorded as a failure and the test body still runs.
  Gateway(const std::string& dsn, const std::string& upstream)
      : GatewayProcess(upstream, {{"GATEWAY_POSTGRES_DSN", dsn},
                                  {"GATEWAY_AUTH_KEK", kKEK},
                                  {"GATEWAY_BURST", "1000"}}) {
    EXPECT_TRUE(WaitServing());
  }
};

// GoogleTest builds a new fixture for each test, so rows and log lines do not carry over between
// tests. The member order matters: the gateway's initializer reads db and upstream, so both must
// be declared before it, and they are destroyed after it.
class KeyedTest : public ::testing::Test {
 protected:
  PgSchema db;
  tessivo::test::Upstream upstream = tessivo::test::StartUpstream();
  Gateway gateway{db.DSN(), upstream.URL()};

  // Reads the column as text; a key that has never been used gives "<null>". An id without a row
  // makes at(0) throw.
  std::string LastUsed(const Key& key) {
    return db.Query("SELECT last_used_at::text FROM api_keys WHERE id = $1", {key.id}).at(0);
  }
};

TEST_F(KeyedTest, IdentityComesFromTheKeyRow) {
  const Key key = IssueKey(db, "app-7", "org-3", "s3cret", kKEK);
  // Claims that name someone else change nothing.
  const std::string token = TokenFor(key, R"("app_id":"forged","user_id":"u1",)");
  // The three ways to present credentials: both in headers, both in the query, and one in each.
  // The last form also sends a forged app header, which must not replace the app-7 from the row.
  const struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  } forms[] = {
      {"/v1/x", {{"X-Api-Key", key.id}, {"Authorization", "Bearer " + token}}},
      {"/v1/x?api_key=" + key.id + "&token=" + token, {}},
      {"/v1/x?token=" + token, {{"X-Api-Key", key.id}, {"X-Quorvex-App-Id", "forged"}}},
  };
  for (const auto& f : forms) {
    const Answer a = Get(gateway.port(), f.target, f.headers);
    ASSERT_EQ(a.status, 200u) << f.target << " " << a.body;
    EXPECT_EQ(Header(a.echo, "X-Quorvex-Organization-Id"), "org-3");
    EXPECT_EQ(Header(a.echo, "X-Quorvex-App-Id"), "app-7");
    EXPECT_EQ(Header(a.echo, "X-Api-Key"), "<absent>");
    EXPECT_EQ(Header(a.echo, "Authorization"), "<absent>");
  }
  // Credentials given in the query travel on in it.
  const Answer q = Get(gateway.port(), "/v1/x?api_key=" + key.id + "&token=" + token);
  EXPECT_NE(q.echo["target"].get<std::string>().find("token="), std::string::npos);
  // The accepted requests must have left their mark on the key's row.
  EXPECT_NE(LastUsed(key), "<null>");
}

// An id from the key store that would break a header line (the row written by hand, not by the
// operator tool) never reaches the router: its key is refused. Its neighbours are served.
TEST_F(KeyedTest, AnIdThatWouldInjectAHeaderIsNeverForwarded) {
  const Key sound = IssueKey(db, "app-1", "org-1", "s", kKEK);
  // The two bad rows cover different fields and line endings: a CR LF pair in the app id and a
  // bare LF in the organization id. Their tokens are correctly signed, so the id is the only
  // reason left to refuse them.
  const Key injecting = IssueKey(db, "app-2\r\nX-Injected: 1", "org-1", "s", kKEK);
  const Key injecting_org = IssueKey(db, "app-3", "org-3\nX-Injected: 1", "s", kKEK);
  // The loop holds pointers so that the sound key can be recognised by its address.
  for (const Key* key : {&sound, &injecting, &injecting_org}) {
    const Answer a = Get(gateway.port(), "/v1/x",
                         {{"X-Api-Key", key->id}, {"Authorization", "Bearer " + TokenFor(*key)}});
    if (key == &sound) {
      // This must be an ASSERT, since Header throws on the null echo that a refusal leaves.
      ASSERT_EQ(a.status, 200u) << a.body;
      EXPECT_EQ(Header(a.echo, "X-Injected"), "<absent>");
    } else {
      EXPECT_EQ(a.status, 401u) << key->id << " " << a.body;
      // A null echo shows that the answer did not come from the upstream's echo route.
      EXPECT_TRUE(a.echo.is_null()) << a.body;
    }
  }
}

TEST_F(KeyedTest, TokensFromAnIndependentImplementation) {
  // A missing or broken fixture file makes the parse below throw, so the test fails instead of
  // passing with no cases.
  std::ifstream in(TESSIVO_AUTH_TESTDATA "/pyjwt_tokens.json");
  const auto fixture = nlohmann::json::parse(in);
  // The fixture's tokens are already signed, so the key has to be issued with the fixture's secret
  // rather than one of the test's own.
  const Key key = IssueKey(db, "app-py", "org-py", fixture["secret"], kKEK);
  for (const auto& c : fixture["tokens"]) {
    const Answer a = Get(gateway.port(), "/v1/x",
                         {{"X-Api-Key", key.id}, {"Authorization", "Bearer " + c["token"].get<std::string>()}});
    // EXPECT rather than ASSERT lets the remaining tokens run after a mismatch, each reported
    // under its name.
    EXPECT_EQ(a.status, c["valid"].get<bool>() ? 200u : 401u) << c["name"];
  }
}

TEST_F(KeyedTest, RefusalsAnswer401AndALiveKeyIsStillRecordedAsUsed) {
  const Key key = IssueKey(db, "app-1", "org-1", "right", kKEK);
  const Key other = IssueKey(db, "app-1", "org-1", "other", kKEK);  // same app, another key
  // Each case spoils one thing and keeps the rest valid. The malformed key is one character too
  // long, and the expired token is signed with the right secret, so only its past exp can refuse
  // it. The token signed by the other key of the same app shows that a token must match the
  // presented key, not just its app.
  const struct {
    std::string name, key, token;
  } cases[] = {
      {"no token", key.id, ""},
      {"no key", "", TokenFor(key)},
      {"malformed key", key.id + "0", TokenFor(key)},
      {"another key's secret", key.id, TokenFor(other)},
      {"not a token", key.id, "garbage"},
      {"expired", key.id, tessivo::SignHS256(R"({"exp":1700000000})", key.secret)},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty field leaves the header out altogether instead of sending it blank.
    if (!c.key.empty()) headers.emplace_back("X-Api-Key", c.key);
    if (!c.token.empty()) headers.emplace_back("Authorization", "Bearer " + c.token);
    const Answer a = Get(gateway.port(), "/v1/x", headers);
    EXPECT_EQ(a.status, 401u) << c.name;
    // The body is the same in every case, so a client cannot learn which check failed.
    EXPECT_EQ(a.body, R"({"error":"unauthenticated"})") << c.name;
  }
  // The key was looked up (and its use recorded) before its bad tokens were refused.
  EXPECT_NE(LastUsed(key), "<null>");
  // Its token was sent, but its id was never presented as the API key, so its row must stay
  // untouched.
  EXPECT_EQ(LastUsed(other), "<null>");
}

TEST_F(KeyedTest, RevokedOrUnopenableKeysAreRefusedAtOnce) {
  const Key key = IssueKey(db, "app-1", "org-1", "s", kKEK);
  const std::vector<std::pair<std::string, std::string>> creds = {
      {"X-Api-Key", key.id}, {"Authorization", "Bearer " + TokenFor(key)}};
  // Proves that the credentials work first; otherwise the 401 after the revocation would show
  // nothing.
  ASSERT_EQ(Get(gateway.port(), "/v1/x", creds).status, 200u);
  db.Query("UPDATE api_keys SET revoked_at = now() WHERE id = $1", {key.id});
  // Sent right after the update with the same credentials, so a gateway that went on trusting its
  // earlier lookup would fail here.
  EXPECT_EQ(Get(gateway.port(), "/v1/x", creds).status, 401u);

  // The row is live and the token matches its secret; only the sealing differs, so the gateway
  // cannot open the secret to check the token.
  const Key foreign = IssueKey(db, "app-1", "org-1", "s", "another kek");
  EXPECT_EQ(Get(gateway.port(), "/v1/x",
                {{"X-Api-Key", foreign.id}, {"Authorization", "Bearer " + TokenFor(foreign)}})
                .status,
            401u);
  // Unlike a key refused for a bad token, a key whose secret cannot be opened is not recorded as
  // used.
  EXPECT_EQ(LastUsed(foreign), "<null>");
  // The store answered every lookup: no word of trouble with it.
  for (const auto& line : gateway.Lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("key store")));
}

// With GATEWAY_ACCESS_LOG, each finished request is one record: the path without its query,
// what the client got, and the app when a key was verified. Without it, none.
TEST_F(KeyedTest, TheAccessLogHasARecordForEachRequest) {
  const Key key = IssueKey(db, "app-9", "org-9", "s", kKEK);
  // Sends the same three requests to whichever gateway it is given: one accepted, one refused and
  // one that needs no key. Each carries something in its query that must not reach the log.
  auto requests = [&](GatewayProcess& gw) {
    std::vector<Answer> answers;
    answers.push_back(Get(gw.port(), "/v1/x?api_key=" + key.id + "&token=" + TokenFor(key)));
    answers.push_back(Get(gw.port(), "/v1/y?token=nope", {{"X-Api-Key", key.id}}));
    answers.push_back(Get(gw.port(), "/health?secret=abc"));
    return answers;
  };
  // A second gateway on the same store and upstream, differing from the fixture's in that its
  // access log is switched on.
  GatewayProcess logged(upstream.URL(), {{"GATEWAY_POSTGRES_DSN", db.DSN()},
                                         {"GATEWAY_AUTH_KEK", kKEK},
                                         {"GATEWAY_ACCESS_LOG", "1"}});
  ASSERT_TRUE(logged.WaitServing());
  const std::vector<Answer> answers = requests(logged);
  ASSERT_EQ(answers[0].status, 200u);
  ASSERT_EQ(answers[1].body, R"({"error":"unauthenticated"})");
  // Listed in the order the requests are sent, because records are compared by index. The /v1/y
  // entry has no app although its key is genuine, since its token was refused. The /health status
  // is taken from the answer, so this test does not fix its value.
  const struct {
    std::string path, status, bytes, app;
  } want[] = {
      {"/v1/x", "200", std::to_string(answers[0].body.size()), "app-9"},
      {"/v1/y", "401", std::to_string(answers[1].body.size()), "<absent>"},
      {"/health", std::to_string(answers[2].status), std::to_string(answers[2].body.size()), "<absent>"},
  };
  std::vector<tessivo::test::Record> records;
  // A record can be written after its answer has reached the client, so the log is polled every 20
  // ms for up to 10 s. The list is cleared on each pass because the log is read again from the
  // start, and records already seen would be counted twice.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       records.size() < 3 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    records.clear();
    for (const auto& r : logged.Records()) {
      if (tessivo::test::Get(r, "msg") == "request") records.push_back(r);
    }
  }
  ASSERT_EQ(records.size(), 3u) << ::testing::PrintToString(logged.Lines());
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].path);
    const auto& r = records[i];
    EXPECT_EQ(tessivo::test::Get(r, "level"), "INFO");
    EXPECT_EQ(tessivo::test::Get(r, "method"), "GET");
    EXPECT_EQ(tessivo::test::Get(r, "path"), want[i].path);
    EXPECT_EQ(tessivo::test::Get(r, "status"), want[i].status);
    EXPECT_EQ(tessivo::test::Get(r, "bytes"), want[i].bytes);
    EXPECT_EQ(tessivo::test::Get(r, "app"), want[i].app);
    EXPECT_EQ(tessivo::test::Get(r, "client"), "127.0.0.1");
    // Accepts one number and one unit, such as 1.25ms, with either spelling of microseconds. A
    // compound form such as 1m2s does not match.
    EXPECT_THAT(tessivo::test::Get(r, "duration"), ::testing::MatchesRegex("[0-9.]+(ns|µs|us|ms|s)"));
  }
  // Covers every line the process wrote, not just the access records. The word "secret" would also
  // give away the query of the /health request.
  for (const auto& line : logged.Lines()) {
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("token=")));
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("secret")));
  }
  // Off by default: the fixture's gateway writes none.
  requests(gateway);
  for (const auto& r : gateway.Records()) EXPECT_NE(tessivo::test::Get(r, "msg"), "request");
}

// The database is down when the gateway starts: it starts anyway, refuses keys, and takes them
// as soon as the database is there, without a restart.
TEST(KeyedStartup, RidesOutADatabaseThatComesLater) {
  // The process id keeps concurrent runs of this test out of each other's data directory.
  const std::string dir = "/tmp/tessivo-late-pg-" + std::to_string(::getpid());
  const unsigned short pg_port = FreePort();
  const std::string base_dsn = "host=127.0.0.1 port=" + std::to_string(pg_port) + " user=tessivo dbname=tessivo";
  auto upstream = tessivo::test::StartUpstream();
  Gateway gateway(base_dsn + " connect_timeout=2", upstream.URL());
  const std::vector<std::pair<std::string, std::string>> nothing_valid = {
      {"X-Api-Key", "tsk_test_00000000000000000a2006b64"}, {"Authorization", "Bearer x"}};
  EXPECT_EQ(Get(gateway.port(), "/v1/x", nothing_valid).status, 401u);
  // A well-formed key goes to the store, which is not there.
  const auto unknown = tessivo::auth::NewKey("test");
  ASSERT_TRUE(unknown.has_value());
  // Two lookups fail on purpose: the first brings the warning, and the second shows up only in the
  // count that the recovery record carries.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Get(gateway.port(), "/v1/x", {{"X-Api-Key", *unknown}, {"Authorization", "Bearer x"}}).status,
              401u);
  }
  // An outage is not silent: one warning however many requests it refuses. The gateway may
  // write a record after the answer it concerns, and its log reaches us through a pipe: wait for
  // the record before counting.
  auto said = [&gateway](std::string_view msg) {
    std::vector<tessivo::test::Record> found;
    for (const auto& r : gateway.Records()) {
      if (tessivo::test::Get(r, "msg") == msg) found.push_back(r);
    }
    return found;
  };
  EXPECT_TRUE(tessivo::test::Eventually([&] { return !said("key store lookups failing").empty(); }));
  const auto failing = said("key store lookups failing");
  // Exactly one, although the loop above had two requests refused.
  ASSERT_EQ(failing.size(), 1u) << ::testing::PrintToString(gateway.Lines());
  EXPECT_EQ(tessivo::test::Get(failing[0], "level"), "WARN");
  EXPECT_THAT(tessivo::test::Get(failing[0], "error"), ::testing::HasSubstr("store: live api key: "));

  const std::string pg = TESSIVO_SOURCE_DIR "/scripts/pg";
  ASSERT_EQ(std::system((pg + " start " + dir + " " + std::to_string(pg_port) + " >/dev/null").c_str()), 0);
  // The destructor stops the database and deletes its files even when a later ASSERT returns
  // early. It is declared after the gateway, so it runs while the gateway is still alive.
  struct Stop {
    std::string cmd;
    ~Stop() { std::system(cmd.c_str()); }
  } stop{pg + " stop " + dir + "; rm -rf " + dir + " " + dir + ".initdb.log"};
  {
    // The tables must exist before a key can be issued, so the migration has to finish with code 0
    // first.
    tessivo::test::SpawnOptions migrate;
    migrate.argv = {TESSIVO_GATEWAY_KEYS_BINARY, "migrate"};
    migrate.set_env = {{"GATEWAY_POSTGRES_DSN", base_dsn}};
    Process p(std::move(migrate));
    ASSERT_EQ(p.WaitExit(30s), tessivo::test::ExitStatus::Code(0));
  }
  tessivo::test::SpawnOptions issue;
  issue.argv = {TESSIVO_GATEWAY_KEYS_BINARY, "issue", "-app", "late-app", "-org", "late-org"};
  // The tool gets the same KEK as the running gateway; a secret sealed under another value would
  // be refused.
  issue.set_env = {{"GATEWAY_POSTGRES_DSN", base_dsn}, {"GATEWAY_AUTH_KEK", kKEK}};
  Process p(std::move(issue));
  ASSERT_EQ(p.WaitExit(30s), tessivo::test::ExitStatus::Code(0));
  Key key;
  for (const auto& line : p.Lines(Stream::Stdout)) {
    // The tool prints key=... and secret=..., so 4 and 7 are the lengths of those prefixes.
    if (line.starts_with("key=")) key.id = line.substr(4);
    if (line.starts_with("secret=")) key.secret = line.substr(7);
  }
  ASSERT_TRUE(tessivo::auth::ValidKey(key.id));
  // Goes to the same process that refused keys during the outage, so a 200 shows that it recovered
  // without a restart.
  const Answer a = Get(gateway.port(), "/v1/x", {{"X-Api-Key", key.id}, {"Authorization", "Bearer " + TokenFor(key)}});
  EXPECT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(Header(a.echo, "X-Quorvex-App-Id"), "late-app");
  EXPECT_TRUE(tessivo::test::Eventually([&] { return !said("key store answering again").empty(); }));
  const auto again = said("key store answering again");
  ASSERT_EQ(again.size(), 1u) << ::testing::PrintToString(gateway.Lines());
  EXPECT_EQ(tessivo::test::Get(again[0], "level"), "INFO");
  EXPECT_EQ(tessivo::test::Get(again[0], "refused"), "1");  // the second of the two
}

}  // namespace

namespace {

// The two output streams are kept apart so that a test can check that a secret printed on one does
// not leak into the other.
struct ToolRun {
  tessivo::test::ExitStatus status;
  std::vector<std::string> out, err;
};

// Runs the key tool with input on its standard input. In the shell script "$0" is the binary and
// "$@" the arguments, so for {"token", key} the tool sees token and the key as separate words.
// Arguments and input are passed as data, never pasted into the script, so CR, LF and quotes
// arrive unchanged. A pipeline exits with the status of its last command, which is the tool's.
ToolRun Tool(const std::string& dsn, std::vector<std::string> args, const std::string& input = "") {
  tessivo::test::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "printf '%s\\n' \"$TOOL_INPUT\" | \"$0\" \"$@\"", TESSIVO_GATEWAY_KEYS_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.set_env = {{"GATEWAY_POSTGRES_DSN", dsn}, {"GATEWAY_AUTH_KEK", kKEK}, {"TOOL_INPUT", input}};
  Process p(std::move(options));
  auto status = p.WaitExit(30s);
  // A run that has not ended within 30 s yields a default ExitStatus.
  return {status.value_or(tessivo::test::ExitStatus{}), p.Lines(Stream::Stdout), p.Lines(Stream::Stderr)};
}

TEST(GatewayKeys, IssueListRevokeAndSignATokenThatTheVerifierTakes) {
  PgSchema db;
  const ToolRun issued = Tool(db.DSN(), {"issue", "-app", "tool-app", "-org", "tool-org", "-name", "ci"});
  ASSERT_EQ(issued.status, tessivo::test::ExitStatus::Code(0));
  // Guards the indexing below: the first line is key=... and the second secret=..., whose prefixes
  // are 4 and 7 characters long.
  ASSERT_EQ(issued.out.size(), 2u);
  const std::string key = issued.out[0].substr(4), secret = issued.out[1].substr(7);
  EXPECT_TRUE(tessivo::auth::ValidKey(key));
  EXPECT_EQ(secret.size(), 43u);  // 32 random bytes, base64url
  // The secret is stored only sealed, and shown nowhere else.
  const std::string sealed = db.Query("SELECT encode(secret_sealed, 'hex') FROM api_keys WHERE id = $1", {key}).at(0);
  // Hex takes two digits a byte, so the 43-byte secret is stored as 71 bytes, or 142 digits: 28
  // bytes more than the secret itself.
  EXPECT_EQ(sealed.size(), 2u * (43 + 28));
  for (const auto& line : issued.err) EXPECT_EQ(line.find(secret), std::string::npos);

  // The secret goes in through standard input, not as an argument.
  const ToolRun token = Tool(db.DSN(), {"token", key}, secret);
  ASSERT_EQ(token.status, tessivo::test::ExitStatus::Code(0));
  EXPECT_TRUE(tessivo::VerifyHS256(token.out.at(0), secret, tessivo::UnixNow()).has_value());

  const ToolRun listed = Tool(db.DSN(), {"list", "-app", "tool-app"});
  ASSERT_EQ(listed.status, tessivo::test::ExitStatus::Code(0));
  // A heading and one row; the checks below look at the row.
  ASSERT_EQ(listed.out.size(), 2u);
  EXPECT_NE(listed.out[1].find(key), std::string::npos);
  EXPECT_NE(listed.out[1].find("tool-org"), std::string::npos);
  EXPECT_EQ(listed.out[1].find(secret), std::string::npos);

  EXPECT_EQ(Tool(db.DSN(), {"revoke", key}).status, tessivo::test::ExitStatus::Code(0));
  const ToolRun again = Tool(db.DSN(), {"revoke", key});
  // Revoking is not repeatable: a key that is already revoked gives exit code 1.
  EXPECT_EQ(again.status, tessivo::test::ExitStatus::Code(1));
  EXPECT_NE(Tool(db.DSN(), {"list"}).out.at(1).find("revoked"), std::string::npos);

  // An app keeps its organization.
  const ToolRun moved = Tool(db.DSN(), {"issue", "-app", "tool-app", "-org", "other-org"});
  EXPECT_EQ(moved.status, tessivo::test::ExitStatus::Code(1));
  // Code 2 marks a command line that is refused as it stands, here for the missing -org. Code 1
  // above marks a valid command that the stored data rules out.
  EXPECT_EQ(Tool(db.DSN(), {"issue", "-app", "x"}).status, tessivo::test::ExitStatus::Code(2));
}


// What cannot work is refused before anything is stored: ids that cannot be header values, a
// negative lifetime (which stored a key that never expires) and lifetimes under a second (a key
// or token expired at birth).
TEST(GatewayKeys, RefusesIdsAndLifetimesThatCannotWork) {
  PgSchema db;
  // This key is well formed but never stored. The token command accepts it at the end all the
  // same, so signing does not depend on a row.
  const std::string key = tessivo::auth::NewKey("test").value();
  // Each message is a prefix, so wording after it is left open. Bad characters appear escaped,
  // which keeps the CR LF case on one line, and the first offender is the one named. Lifetimes are
  // echoed in normalized form: -24h comes back as -24h0m0s.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"issue", "-app", "app\r\nX-Injected: 1", "-org", "o"},
       R"(issue: -app "app\r\nX-Injected: 1" holds "\r": only visible ASCII)"},
      {{"issue", "-app", "a", "-org", "org one"}, R"(issue: -org "org one" holds " ")"},
      {{"issue", "-app", "a\tb", "-org", "o"}, R"(issue: -app "a\tb" holds "\t")"},
      {{"issue", "-app", "caf\xc3\xa9", "-org", "o"}, "issue: -app "},
      {{"issue", "-app", std::string(129, 'a'), "-org", "o"}, "issue: -app is longer than 128 bytes"},
      {{"issue", "-app", "a", "-org", ""}, "issue: -org is required"},
      {{"issue", "-app", "a", "-org", "o", "-expires", "-24h"}, "issue: -expires -24h0m0s: "},
      {{"issue", "-app", "a", "-org", "o", "-expires", "999ms"}, "issue: -expires 999ms: "},
      {{"token", "-ttl", "0s", key}, "token: -ttl 0s: a token lives at least 1s"},
      {{"token", "-ttl", "-1h", key}, "token: -ttl -1h0m0s: "},
      {{"token", "-ttl", "500ms", key}, "token: -ttl 500ms: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.at(2));
    // Every case gets a secret on standard input, so a token case cannot fail merely for lack of
    // one.
    const ToolRun run = Tool(db.DSN(), c.args, "the secret");
    EXPECT_EQ(run.status, tessivo::test::ExitStatus::Code(2));
    EXPECT_TRUE(run.out.empty());  // no key, no token
    ASSERT_FALSE(run.err.empty());
    EXPECT_TRUE(run.err[0].starts_with(c.message)) << run.err[0];
  }
  // Both tables are checked because issuing a key can also create its app; a refusal must come
  // before either row.
  EXPECT_EQ(db.Query("SELECT count(*) FROM api_keys").at(0), "0");
  EXPECT_EQ(db.Query("SELECT count(*) FROM apps").at(0), "0");

  // The edges that can work.
  const std::string id = std::string(96, 'a') + "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  // 96 letters and the 32 ASCII punctuation characters make 128 bytes, the longest id accepted;
  // the case with 129 was refused above.
  ASSERT_EQ(id.size(), 128u);
  const ToolRun issued = Tool(db.DSN(), {"issue", "-app", id, "-org", "o", "-expires", "1s"});
  ASSERT_EQ(issued.status, tessivo::test::ExitStatus::Code(0));
  // Finding the row by its expiry shows that the one-second lifetime was stored, and the
  // comparison shows that the punctuation came through unchanged.
  EXPECT_EQ(db.Query("SELECT app_id FROM api_keys WHERE expires_at IS NOT NULL").at(0), id);
  const ToolRun token = Tool(db.DSN(), {"token", "-ttl", "1s", key}, "the secret");
  ASSERT_EQ(token.status, tessivo::test::ExitStatus::Code(0));
  ASSERT_EQ(token.out.size(), 1u);
}

}  // namespace
