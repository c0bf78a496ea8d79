// The stand-in router as a process: its configuration API and its speech-to-text socket over real
// sockets, and the credential forms it accepts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/router/speech.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/router/tones.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Headers = std::vector<std::pair<std::string, std::string>>;
using tessivo::test::Quiet;
using tessivo::test::Speak;
using tessivo::test::StandinRouter;
using tessivo::test::StartStandinRouter;
using tessivo::test::Stream;
using tessivo::test::Tones;

constexpr char kConfigs[] = "/v1/router/configs";

struct Answer {
  unsigned status = 0;
  std::string content_type;
  Json json;  // the body, when it is JSON
};

// Sends one request on a connection of its own and blocks for the whole answer. `body` goes out
// only with POST and PUT, so loops over several methods can pass the same body to GET and DELETE,
// where it is dropped.
Answer Call(const StandinRouter& router, http::verb method, const std::string& target,
            const Headers& headers, const std::string& body = "") {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), router.port});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "router.test");
  for (const auto& [name, value] : headers) req.insert(name, value);
  if (method == http::verb::post || method == http::verb::put) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  Answer answer{res.result_int(), std::string(res[http::field::content_type]), nullptr};
  // The type must match exactly. For an answer of another type, or with none, `json` stays null,
  // and IsError is false for it.
  if (answer.content_type == "application/json") answer.json = Json::parse(res.body());
  return answer;
}

std::string Base64Url(std::string_view bytes) {
  // Base64 turns each started group of three bytes into four characters: a 32-byte MAC needs 4 *
  // 11 = 44. EVP_EncodeBlock also writes a terminating NUL after them, which lands on the string's
  // own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // `n` leaves out the NUL. The padding goes next, since JWTs carry none: the 44 characters of a
  // 32-byte MAC end in one '=' and shrink to 43.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A compact JWT whose header names `alg`, signed with HMAC over `md`, expiring `exp_in` from now.
std::string Token(const std::string& secret, const std::string& alg = "HS256",
                  std::chrono::seconds exp_in = std::chrono::hours(1),
                  const EVP_MD* md = EVP_sha256()) {
  // JWT times are whole seconds since the epoch. A negative `exp_in` puts `exp` in the past, which
  // gives an expired but correctly signed token.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The MAC covers exactly this text, dot included. `alg` only goes into the header and `md` only
  // into the MAC, so a caller can make them disagree: Token("secret-one", "HS384") names HS384 yet
  // carries a SHA-256 MAC.
  const std::string input =
      Base64Url(Json{{"alg", alg}, {"typ", "JWT"}}.dump()) + "." +
      Base64Url(
          Json{{"exp", (now + exp_in).count()}, {"iat", now.count()}, {"server", true}}.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + Base64Url({reinterpret_cast<const char*>(mac), len});
}

Headers Customer(const std::string& id) { return {{"X-Customer-Id", id}}; }

Headers Keyed(const std::string& key, const std::string& token) {
  return {{"Api_key", key}, {"Quorvex-Auth-Type", "jwt"}, {"Authorization", token}};
}

Headers Gateway(const std::string& organization, const std::string& app) {
  return {{"X-Quorvex-Organization-Id", organization}, {"X-Quorvex-App-Id", app}};
}

// An error body: exactly {"error": "<text>"}.
bool IsError(const Json& body) {
  // The size check turns away extra fields. `contains` has to come before the lookup, because
  // operator[] on a const object requires the key to exist. A null or discarded value is not an
  // object and gives false.
  return body.is_object() && body.size() == 1 && body.contains("error") &&
         body["error"].is_string();
}

// ordered_json keeps the order in which the fields arrived, so comparing the result with a list
// checks the order of the fields as well as their names.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(StandinRouter, CreateListReplaceGetDelete) {
  const StandinRouter router = StartStandinRouter();
  const Headers c1 = Customer("c1");

  // `future_field` sits inside `stt` and must come back untouched, while `unknown_top_level` must
  // be gone from the answer. The two raw strings join into one JSON text.
  const Json request = Json::parse(
      R"({"name":"support","stt":{"diarize":false,"languages":["en"],"future_field":{"x":1}},)"
      R"("llm":{"temperature":0.5},"unknown_top_level":true})");
  const Answer created = Call(router, http::verb::post, kConfigs, c1, request.dump());
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.content_type, "application/json");
  const Json& config = created.json;
  EXPECT_EQ(Keys(config),
            (std::vector<std::string>{"created_at", "id", "llm", "name", "stt", "updated_at"}));
  const std::string id = config["id"];
  // "rc_" and 16 more characters make 19.
  EXPECT_TRUE(id.starts_with("rc_") && id.size() == 19) << id;
  EXPECT_EQ(config["name"], "support");
  EXPECT_EQ(config["stt"], request["stt"]);  // unknown fields pass through, order kept
  EXPECT_EQ(config["stt"].dump(), request["stt"].dump());
  EXPECT_EQ(config["llm"], request["llm"]);
  EXPECT_TRUE(std::string(config["created_at"]).ends_with("Z"));
  EXPECT_EQ(config["created_at"], config["updated_at"]);

  Answer listed = Call(router, http::verb::get, kConfigs, c1);
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json, Json::array({config}));

  // A replace drops what the new body leaves out.
  const Answer replaced = Call(router, http::verb::put, std::string(kConfigs) + "/" + id, c1,
                               R"({"name":"support-2","tts":{"voice":"ava","speed":1.25}})");
  ASSERT_EQ(replaced.status, 200);
  EXPECT_EQ(Keys(replaced.json),
            (std::vector<std::string>{"created_at", "id", "name", "tts", "updated_at"}));
  EXPECT_EQ(replaced.json["id"], id);
  EXPECT_EQ(replaced.json["created_at"], config["created_at"]);
  EXPECT_GE(replaced.json["updated_at"], config["updated_at"]);
  EXPECT_EQ(replaced.json["name"], "support-2");
  EXPECT_EQ(replaced.json["tts"], Json::parse(R"({"voice":"ava","speed":1.25})"));

  const Answer got = Call(router, http::verb::get, std::string(kConfigs) + "/" + id, c1);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json, replaced.json);

  EXPECT_EQ(Call(router, http::verb::delete_, std::string(kConfigs) + "/" + id, c1).status, 204);
  for (http::verb method : {http::verb::get, http::verb::put, http::verb::delete_}) {
    const Answer gone =
        Call(router, method, std::string(kConfigs) + "/" + id, c1, R"({"name":"support"})");
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_TRUE(IsError(gone.json)) << method;
  }
  EXPECT_EQ(Call(router, http::verb::get, kConfigs, c1).json, Json::array());
}

TEST(StandinRouter, RefusesBodiesItCannotUse) {
  const StandinRouter router = StartStandinRouter();
  const Headers c1 = Customer("c1");
  const Answer created = Call(router, http::verb::post, kConfigs, c1, R"({"name":"kept"})");
  ASSERT_EQ(created.status, 201);
  const std::string existing = std::string(kConfigs) + "/" + std::string(created.json["id"]);

  // Each body is tried as a create and as a replace, 8 * 2 = 16 requests. The last one has a
  // usable name, so only its array-valued `stt` can be the reason for refusing it.
  for (const char* body : {"not json", "[]", R"("name")", R"({"name":5})", "{}", R"({"name":""})",
                           R"({"name":null})", R"({"name":"a","stt":[1]})"}) {
    for (const auto& [method, target] : {std::pair{http::verb::post, std::string(kConfigs)},
                                         std::pair{http::verb::put, existing}}) {
      const Answer refused = Call(router, method, target, c1, body);
      EXPECT_EQ(refused.status, 400) << method << " " << body;
      EXPECT_TRUE(IsError(refused.json)) << method << " " << body;
    }
  }
  // Nothing refused was stored or changed.
  const Answer listed = Call(router, http::verb::get, kConfigs, c1);
  ASSERT_EQ(listed.json.size(), 1u);
  // Equality takes in `updated_at`, so a refused PUT that only moved the timestamp would show
  // here.
  EXPECT_EQ(listed.json[0], created.json);
}

TEST(StandinRouter, AcceptsOnlyItsCredentialForms) {
  const StandinRouter router = StartStandinRouter(
      {"--key", "k1", "--secret", "secret-one", "--key", "k2", "--secret", "secret-two"});
  const std::string good = Token("secret-one");
  struct Case {
    const char* what;
    Headers headers;
    unsigned status;
  };
  // The two HS384 cases cover both halves of the algorithm check: in one the header and the MAC
  // agree on SHA-384, in the other the header says HS384 over a SHA-256 MAC. Both must fail even
  // though the secret is right. Lower-case header names must pass, since HTTP field names ignore
  // case, while the `alg` value must match in case.
  const std::vector<Case> cases = {
      {"no credentials", {}, 401},
      {"customer id", Customer("c1"), 200},
      {"empty customer id", Customer(""), 401},
      {"gateway identity", Gateway("o1", "a1"), 200},
      {"gateway identity without app", {{"X-Quorvex-Organization-Id", "o1"}}, 401},
      {"gateway identity with empty organization", Gateway("", "a1"), 401},
      {"key and token", Keyed("k1", good), 200},
      {"second key and its token", Keyed("k2", Token("secret-two")), 200},
      {"lower-case header names",
       {{"api_key", "k1"}, {"quorvex-auth-type", "jwt"}, {"authorization", good}},
       200},
      {"token signed with another secret", Keyed("k1", Token("secret-two")), 401},
      {"HS384 with the right secret",
       Keyed("k1", Token("secret-one", "HS384", std::chrono::hours(1), EVP_sha384())), 401},
      {"HS256 signature under an HS384 header", Keyed("k1", Token("secret-one", "HS384")), 401},
      {"alg in lower case", Keyed("k1", Token("secret-one", "hs256")), 401},
      {"expired token", Keyed("k1", Token("secret-one", "HS256", std::chrono::seconds(-10))), 401},
      {"unknown key", Keyed("k3", good), 401},
      {"tampered token", Keyed("k1", good.substr(0, good.size() - 2) + "AA"), 401},
      {"Bearer in front of the token", Keyed("k1", "Bearer " + good), 401},
      {"no auth type", {{"Api_key", "k1"}, {"Authorization", good}}, 401},
      {"key set failing next to a customer id",
       [&] {
         // The customer id alone would be accepted. Next to a key set that fails, it must not
         // rescue the request.
         Headers h = Keyed("k1", Token("wrong"));
         h.emplace_back("X-Customer-Id", "c1");
         return h;
       }(),
       401},
  };
  for (const Case& c : cases) {
    const Answer answer = Call(router, http::verb::get, kConfigs, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_TRUE(IsError(answer.json)) << c.what;
    }
  }
  // Answered without credentials; it also adds one line to the log counted below.
  EXPECT_EQ(Call(router, http::verb::get, "/health", {}).status, 200);

  // One log line per request; neither a secret nor a token is ever written.
  router.process->Signal(SIGTERM);
  // Once the process has exited it can write nothing more, so the lines below are not counted too
  // early.
  router.process->WaitExit(std::chrono::seconds(10));
  const auto lines = router.process->Lines(Stream::Stderr);
  EXPECT_EQ(lines.size(), cases.size() + 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "method=GET path=/v1/router/configs status=200 caller=key"),
            lines.end());
  // The part from the last dot on is the token's signature; "secret-" begins both configured
  // secrets, so one search covers the two.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(good.substr(good.rfind('.'))), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
  }
}

TEST(StandinRouter, KeepsEachCallersConfigsApart) {
  const StandinRouter router = StartStandinRouter({"--key", "k1", "--secret", "secret-one"});
  // Five callers of three kinds. The two apps share organization o1, so they stay apart only if
  // the app id counts too.
  const std::vector<std::pair<const char*, Headers>> callers = {
      {"customer c1", Customer("c1")},
      {"customer c2", Customer("c2")},
      {"app o1/a1", Gateway("o1", "a1")},
      {"app o1/a2", Gateway("o1", "a2")},
      {"key k1", Keyed("k1", Token("secret-one"))},
  };
  std::vector<std::string> ids;
  // All five store a configuration under the same name before anything is listed, so a shared
  // store would show up as a list longer than one, or as a conflict on the name.
  for (const auto& [who, headers] : callers) {
    const Answer created =
        Call(router, http::verb::post, kConfigs, headers, Json{{"name", "shared name"}}.dump());
    ASSERT_EQ(created.status, 201) << who;
    ids.push_back(created.json["id"]);
  }
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const auto& [who, headers] = callers[i];
    const Answer listed = Call(router, http::verb::get, kConfigs, headers);
    ASSERT_EQ(listed.json.size(), 1u) << who;
    EXPECT_EQ(listed.json[0]["id"], ids[i]) << who;
    // Another caller's id reads as unknown, whatever the method.
    const std::string others = std::string(kConfigs) + "/" + ids[(i + 1) % ids.size()];
    // The neighbour's id is tried, wrapping round at the end: key k1 tries customer c1's. For the
    // first four callers, the next turn's listing also shows that the refused DELETE left the
    // neighbour's configuration in place.
    for (http::verb method : {http::verb::get, http::verb::put, http::verb::delete_}) {
      EXPECT_EQ(Call(router, method, others, headers, R"({"name":"x"})").status, 404)
          << who << " " << method;
    }
  }
  EXPECT_EQ(Call(router, http::verb::get, kConfigs, Customer("c3")).json, Json::array());
}

}  // namespace

namespace {

// A client of /v1/stt/stream that behaves like the client library: it never sends a close frame,
// it just drops the connection when it goes away.
class SttSocket {
 public:
  // Connects and upgrades, blocking. The options have to be set before the handshake, as the
  // decorator runs while the upgrade request is built; it adds the credential headers from its own
  // copy.
  SttSocket(const StandinRouter& router, const Headers& headers) {
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), router.port});
    // A router that fails to answer makes the test fail instead of hang.
    ws_.set_option(
        websocket::stream_base::timeout{std::chrono::seconds(30), std::chrono::seconds(30), false});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    // With an error code, a refused upgrade does not throw: the router's HTTP answer lands in
    // `response_`, where Status and Body find it.
    beast::error_code ec;
    ws_.handshake(response_, "router.test", "/v1/stt/stream", ec);
  }

  // 101 once upgraded, else the status the router refused the handshake with.
  unsigned Status() const { return response_.result_int(); }
  const std::string& Body() const { return response_.body(); }

  // The text or binary mode stays set on the stream between writes, so both senders choose theirs
  // each time. A failed write throws.
  void Send(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  void SendAudio(std::span<const std::byte> pcm) {
    ws_.binary(true);
    ws_.write(asio::buffer(pcm.data(), pcm.size()));
  }

  // The next frame, which must be a JSON text frame; nullopt once the router has closed.
  std::optional<Json> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    // Any failed read counts as closed, a dropped connection or a protocol error as much as a
    // close frame. Text that is not JSON throws from the parse below instead.
    if (ec) return std::nullopt;
    EXPECT_TRUE(ws_.got_text());
    return Json::parse(beast::buffers_to_string(buffer.cdata()));
  }

 private:
  // Declared before `ws_`, which is built on it and must be destroyed first. Nothing runs this
  // context, since the socket operations here all block.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  websocket::response_type response_;
};

constexpr char kStart[] = R"({"config_id":"stt-realtime-fast","stt":{},"type":"start"})"
                          "\n";

// Stores the configuration named "stt-realtime-fast" for the caller; returns its id.
std::string StoreSttConfig(const StandinRouter& router, const Headers& caller) {
  const Answer created = Call(router, http::verb::post, kConfigs, caller,
                              R"({"name":"stt-realtime-fast","stt":{"languages":["en"]}})");
  // Not an ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(created.status, 201);
  return created.json.value("id", "");
}

// 100 ms of audio per frame, as the client library sends it.
void SendInChunks(SttSocket& socket, std::span<const std::byte> pcm) {
  // 16000 samples * 2 bytes / 10 = 3200 bytes. The last chunk holds what is left: 8000 bytes go as
  // 3200, 3200 and 1600. Nothing paces the chunks, so seconds of audio arrive as fast as the
  // socket takes them.
  for (std::size_t at = 0; at < pcm.size(); at += 3200) {
    socket.SendAudio(pcm.subspan(at, std::min<std::size_t>(3200, pcm.size() - at)));
  }
}

TEST(StandinRouterStt, RefusesTheHandshakeWithoutCredentials) {
  const StandinRouter router = StartStandinRouter({"--key", "k1", "--secret", "secret-one"});
  for (const auto& [what, headers] : std::vector<std::pair<const char*, Headers>>{
           {"no credentials", {}},
           {"token signed with another secret", Keyed("k1", Token("secret-two"))},
           {"empty customer id", Customer("")}}) {
    SttSocket socket(router, headers);
    EXPECT_EQ(socket.Status(), 401) << what;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, for which
    // IsError is false, so the check fails rather than throws.
    EXPECT_TRUE(IsError(Json::parse(socket.Body(), nullptr, false))) << what;
  }
  // Accepted credentials, but no upgrade asked for.
  EXPECT_EQ(Call(router, http::verb::get, "/v1/stt/stream", Customer("c1")).status, 426);
}

// Here the credentials are good, so the upgrade succeeds and the refusal comes later, as an error
// frame followed by a close. Each bad start gets a connection of its own because the router ends
// the session after one.
TEST(StandinRouterStt, AnswersAStartItCannotUseWithAnErrorAndCloses) {
  const StandinRouter router = StartStandinRouter();
  const Headers c1 = Customer("c1");
  StoreSttConfig(router, c1);
  // A real id, but of another caller: c1 must get an error for it, although c1 has a configuration
  // of the same name.
  const std::string other = StoreSttConfig(router, Customer("c2"));
  const std::vector<std::string> starts = {
      "not json",
      "[1,2]",
      R"({"config_id":"stt-realtime-fast","stt":{}})",
      R"({"type":"stop","config_id":"stt-realtime-fast"})",
      R"({"type":"start"})",
      R"({"type":"start","config_id":"no-such-config","stt":{}})",
      R"({"type":"start","config_id":")" + other + R"(","stt":{}})",
      R"({"type":"start","config_id":"","stt":{}})",
      R"({"type":"start","config_id":"stt-realtime-fast","stt":[]})",
      R"({"type":"start","config_id":"stt-realtime-fast","tags":{"a":1}})",
  };
  for (const std::string& start : starts) {
    SttSocket socket(router, c1);
    ASSERT_EQ(socket.Status(), 101) << start;
    socket.Send(start);
    const auto frame = socket.Read();
    ASSERT_TRUE(frame) << start;
    EXPECT_EQ(Keys(*frame), (std::vector<std::string>{"type", "error"})) << start;
    EXPECT_EQ((*frame)["type"], "error") << start;
    EXPECT_TRUE((*frame)["error"].is_string()) << start;
    EXPECT_EQ(socket.Read(), std::nullopt) << start;  // closed by the router
  }
  // Audio before any start message is refused the same way.
  SttSocket socket(router, c1);
  socket.SendAudio(Tones({{100, 0}}));
  EXPECT_EQ(socket.Read().value_or(Json{})["type"], "error");
}

// Audio joined end to end.
std::vector<std::byte> Join(std::initializer_list<std::vector<std::byte>> parts) {
  // Each part must hold whole 16-bit samples, or everything after it would be shifted by a byte.
  // Speak and Quiet both return an even number of bytes.
  std::vector<std::byte> pcm;
  for (const auto& part : parts) pcm.insert(pcm.end(), part.begin(), part.end());
  return pcm;
}

// Whether every one of `words` is a word of `text`.
bool HasWords(const std::string& text, std::initializer_list<const char*> words) {
  // The spaces added at both ends let the first and last words match like the others, and only
  // whole words count: "you" is not found in "your name". The order of the words does not matter,
  // their case does.
  const std::string padded = " " + text + " ";
  return std::all_of(words.begin(), words.end(), [&](const char* w) {
    return padded.find(" " + std::string(w) + " ") != std::string::npos;
  });
}

// The frames up to and including the `finals`-th final one.
std::vector<Json> ReadUntilFinals(SttSocket& socket, std::size_t finals) {
  std::vector<Json> frames;
  std::size_t seen = 0;
  while (seen < finals) {
    auto frame = socket.Read();
    if (!frame) {
      // A close before enough finals is recorded as a failure, but the frames read so far are
      // still returned, perhaps none, so callers check for that before they use them.
      ADD_FAILURE() << "closed after " << frames.size() << " frames";
      break;
    }
    frames.push_back(*frame);
    if (frame->value("final", false)) ++seen;
  }
  return frames;
}

TEST(StandinRouterStt, TranscribesUtterancesInOrder) {
  const StandinRouter router = StartStandinRouter({"--key", "k1", "--secret", "secret-one"});
  const std::string token = Token("secret-one");
  const std::string id = StoreSttConfig(router, Keyed("k1", token));
  StoreSttConfig(router, Customer("c1"));
  StoreSttConfig(router, Gateway("o1", "a1"));
  struct Case {
    const char* what;
    Headers headers;
    std::string start;
  };
  // Three ways to choose the routing in a start message, each with a different kind of caller. The
  // gateway case comes last, and its log line is the one awaited at the end.
  const std::vector<Case> cases = {
      {"config by name", Customer("c1"), kStart},
      {"config by id", Keyed("k1", token),
       R"({"config_id":")" + id + R"(","stt":{},"type":"start"})"},
      {"no config, a target", Gateway("o1", "a1"),
       R"({"config_id":"","stt":{"target":"fast"},"tags":{"team":"a"},"type":"start"})"},
  };
  // The second of quiet parts the two sentences into separate utterances, and the quiet at the end
  // lets the second one finish while the connection is open.
  const auto pcm = Join({Quiet(300), Speak("seven thirty on saturday"), Quiet(1000),
                         Speak("thank you very much"), Quiet(800)});
  for (const Case& c : cases) {
    SttSocket socket(router, c.headers);
    ASSERT_EQ(socket.Status(), 101) << c.what;
    socket.Send(c.start);
    SendInChunks(socket, pcm);
    const auto frames = ReadUntilFinals(socket, 2);
    // Interim frames of an utterance, then its final one; the first utterance before the second.
    std::vector<std::string> finals;
    // Goes up after each final frame, so an interim frame of the second utterance ahead of the
    // first's final, or a late one of the first after it, fails the check below.
    int utterance = 1;
    for (const Json& frame : frames) {
      EXPECT_EQ(frame["type"], "transcription") << c.what;
      EXPECT_EQ(frame["utterance"], utterance) << c.what << " " << frame.dump();
      EXPECT_EQ(frame["provider"], "pocketsphinx") << c.what;
      EXPECT_EQ(frame["model"], "en-us") << c.what;
      EXPECT_EQ(frame["language"], "en") << c.what;
      EXPECT_EQ(frame["speaker"], "speaker_1") << c.what;
      EXPECT_FALSE(frame["text"].get<std::string>().empty()) << c.what;
      if (frame["final"] == true) {
        finals.push_back(frame["text"]);
        ++utterance;
      }
    }
    ASSERT_EQ(finals.size(), 2u) << c.what;
    EXPECT_TRUE(HasWords(finals[0], {"thirty", "saturday"})) << c.what << ": " << finals[0];
    EXPECT_TRUE(HasWords(finals[1], {"thank", "you"})) << c.what << ": " << finals[1];
  }  // each client drops its connection without a close frame

  // Rounds up to the number of chunks SendInChunks makes: 7000 bytes give (7000 + 3199) / 3200 =
  // 3.
  const std::string frames = std::to_string((pcm.size() + 3199) / 3200);
  const auto logged = router.process->WaitForLine(
      Stream::Stderr,
      [&](std::string_view line) {
        return line ==
               "method=GET path=/v1/stt/stream status=101 caller=gateway "
               "audio_frames=" +
                   frames + " utterances=2";
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(logged);
  for (const auto& line : router.process->Lines(Stream::Stderr)) {
    EXPECT_EQ(line.find(token.substr(token.rfind('.'))), std::string::npos) << line;
  }
}

TEST(StandinRouterStt, DescribesUtterancesWithTheEnergyRecogniser) {
  const StandinRouter router = StartStandinRouter({"--recogniser", "energy"});
  StoreSttConfig(router, Customer("c1"));
  constexpr int kLoud = 8000;
  // Pairs of milliseconds and loudness. They add up to 6800 ms, which makes the 68 frames of 100
  // ms in the log line below.
  const auto pcm =
      Tones({{300, 0}, {1200, kLoud}, {1000, 0}, {500, kLoud}, {800, 0}, {2300, kLoud}, {700, 0}});
  // Each full second of speech gives an interim frame and each end a final one: 1200 ms gives 1.0
  // and then 1.2, 500 ms only its final, and 2300 ms gives 1.0, 2.0 and 2.3.
  const std::vector<std::pair<bool, std::string>> want = {
      {false, "utterance 1 (1.0 s)"}, {true, "utterance 1 (1.2 s)"},  {true, "utterance 2 (0.5 s)"},
      {false, "utterance 3 (1.0 s)"}, {false, "utterance 3 (2.0 s)"}, {true, "utterance 3 (2.3 s)"},
  };
  {
    SttSocket socket(router, Customer("c1"));
    ASSERT_EQ(socket.Status(), 101);
    socket.Send(kStart);
    SendInChunks(socket, pcm);
    for (const auto& [final, text] : want) {
      const auto frame = socket.Read();
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)["type"], "transcription");
      EXPECT_EQ((*frame)["final"], final) << text;
      EXPECT_EQ((*frame)["text"], text);
      EXPECT_EQ((*frame)["provider"], "standin");
      EXPECT_EQ((*frame)["model"], "energy");
    }
  }  // dropped without a close frame
  EXPECT_TRUE(router.process->WaitForLine(
      Stream::Stderr,
      [](std::string_view line) {
        return line.ends_with("status=101 caller=customer audio_frames=68 utterances=3");
      },
      std::chrono::seconds(10)));
}

// Once no audio has come for two seconds, the writer in stt_stream.cpp tells the hearing of the
// gap, which must close the open utterance. The socket stays open and the client only listens, so
// neither a close nor later silence can be the cause.
TEST(StandinRouterStt, FinalisesAnUtteranceWhenTheAudioStops) {
  for (const bool words : {true, false}) {
    const StandinRouter router =
        words ? StartStandinRouter() : StartStandinRouter({"--recogniser", "energy"});
    StoreSttConfig(router, Customer("c1"));
    SttSocket socket(router, Customer("c1"));
    socket.Send(kStart);
    // No silence after the speech: only the pause in the audio can end it.
    SendInChunks(socket, words ? Join({Quiet(200), Speak("what is your name")})
                               : Tones({{200, 0}, {800, 8000}}));
    const auto frames = ReadUntilFinals(socket, 1);
    ASSERT_FALSE(frames.empty()) << words;
    const std::string text = frames.back()["text"];
    if (words) {
      EXPECT_TRUE(HasWords(text, {"what", "name"})) << text;
    } else {
      // Only the 800 ms of tone count; the two seconds of waiting do not lengthen the utterance.
      EXPECT_EQ(text, "utterance 1 (0.8 s)");
    }
  }
}

TEST(StandinRouterStt, SilenceEndsWithoutAFinalTranscript) {
  const StandinRouter router = StartStandinRouter();
  StoreSttConfig(router, Customer("c1"));
  {
    // Quiet and then speech: the first frame of all is the speech's.
    SttSocket socket(router, Customer("c1"));
    socket.Send(kStart);
    // Three seconds of quiet come first. Had the faint hiss counted as an utterance of its own,
    // the speech would carry a number above 1.
    SendInChunks(socket, Join({Quiet(3000), Speak("my name is john"), Quiet(800)}));
    const auto frames = ReadUntilFinals(socket, 1);
    ASSERT_FALSE(frames.empty());
    for (const Json& frame : frames) EXPECT_EQ(frame["utterance"], 1) << frame.dump();
    EXPECT_TRUE(HasWords(frames.back()["text"], {"name", "john"})) << frames.back().dump();
  }
  {
    // Quiet alone, then the client goes: the session ends having found nothing.
    SttSocket socket(router, Customer("c1"));
    socket.Send(kStart);
    SendInChunks(socket, Quiet(2000));
  }
  // 2000 ms make 20 frames. The earlier session on this router sent at least 39 frames and found
  // an utterance, so its line cannot match.
  EXPECT_TRUE(router.process->WaitForLine(
      Stream::Stderr,
      [](std::string_view line) { return line.ends_with("audio_frames=20 utterances=0"); },
      std::chrono::seconds(10)));
}

TEST(StandinRouterStt, ManySessionsAtOnceEachHearTheirOwnWords) {
  const StandinRouter router = StartStandinRouter();
  StoreSttConfig(router, Customer("c1"));
  // "name" occurs in two clips, which are told apart by "john" and "what"; a session that heard
  // another's audio would miss one of its words.
  const struct {
    const char* said;
    std::initializer_list<const char*> keys;
  } clips[] = {
      {"seven thirty on saturday", {"thirty", "saturday"}},
      {"thank you very much", {"thank", "you"}},
      {"my name is john", {"name", "john"}},
      {"what is your name", {"what", "name"}},
  };
  std::vector<std::vector<std::byte>> audio;
  for (const auto& clip : clips) audio.push_back(Join({Quiet(300), Speak(clip.said), Quiet(800)}));
  // All sessions open and all audio sent before any result is read.
  std::vector<std::unique_ptr<SttSocket>> sockets;
  for (std::size_t i = 0; i < std::size(clips); ++i) {
    // Held by pointer because an SttSocket owns an io_context, which can be neither copied nor
    // moved.
    sockets.push_back(std::make_unique<SttSocket>(router, Customer("c1")));
    ASSERT_EQ(sockets.back()->Status(), 101);
    sockets.back()->Send(kStart);
  }
  for (std::size_t i = 0; i < std::size(clips); ++i) SendInChunks(*sockets[i], audio[i]);
  for (std::size_t i = 0; i < std::size(clips); ++i) {
    const auto frames = ReadUntilFinals(*sockets[i], 1);
    ASSERT_FALSE(frames.empty()) << clips[i].said;
    EXPECT_TRUE(HasWords(frames.back()["text"], clips[i].keys))
        << clips[i].said << ": " << frames.back().dump();
  }
}

// The router starts even with an unusable model path, as StartStandinRouter would throw otherwise;
// the failure reaches the client through its own session.
TEST(StandinRouterStt, ARecogniserThatCannotLoadAnswersWithAnErrorFrame) {
  const StandinRouter router = StartStandinRouter({"--model", "/nonexistent/en-us"});
  StoreSttConfig(router, Customer("c1"));
  SttSocket socket(router, Customer("c1"));
  socket.Send(kStart);
  SendInChunks(socket, Quiet(500));
  const auto frame = socket.Read();
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["type"], "error");
  EXPECT_NE((*frame)["error"].get<std::string>().find("speech model"), std::string::npos)
      << frame->dump();
  EXPECT_EQ(socket.Read(), std::nullopt);  // closed by the router
  // The router itself carries on.
  EXPECT_EQ(Call(router, http::verb::get, "/health", {}).status, 200);
}

}  // namespace
