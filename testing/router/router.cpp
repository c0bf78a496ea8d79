// standin_router: a stand-in for the speech router, so that the client library, the gateway and
// the example can be run and tested on one machine. It is a test peer, not a product: router
// configurations live in memory and are gone when it stops.
//
//   standin_router [--port N] [--threads N] [--log-connections] [--key KEY --secret SECRET]...
//                  [--recogniser pocketsphinx|energy] [--model DIR]
//
// The speech-to-text socket recognises English words with pocketsphinx (--model: the directory
// of the model, by default that of the Debian package pocketsphinx-en-us), each session on a
// thread of its own; "--recogniser energy" answers with descriptions of the utterances it finds
// instead, cheaply, for tests and benchmarks of the client that need no words.
//
// Binds 127.0.0.1 (port 0, the default, picks a free one) and then prints one line on stdout,
// "listening 127.0.0.1:PORT". Each request is logged on stderr as one line; with
// --log-connections, each connection accepted too, as "connection accepted" before its first
// request.
//
// Routes:
//   GET /health                           200, no credentials needed
//   GET, POST /v1/router/configs          list (200) or create (201)
//   GET, PUT, DELETE /v1/router/configs/ID  read (200), replace (200), delete (204)
//   GET /v1/stt/stream                    WebSocket upgrade (101), realtime speech-to-text
//                                         (see stt_stream.hpp)
// Every other route answers 404. The configuration routes and the socket need credentials (see
// caller.hpp) and show each caller only the configurations created under its own identity.

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url.hpp>

#include "tessivo/awaitable.hpp"
#include "testing/router/caller.hpp"
#include "testing/router/recogniser.hpp"
#include "testing/router/stt_stream.hpp"
#include "testing/standin_server.hpp"

namespace tessivo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;  // keeps keys in the order they are written
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

using tessivo::kUseTuple;
constexpr std::size_t kBodyLimit = 1 << 20;

// A dump that cannot throw: text from a request path need not be valid UTF-8.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Response JsonAnswer(const Request& req, http::status status, const Json& body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = Dump(body);
  res.prepare_payload();
  return res;
}

Response ErrorAnswer(const Request& req, http::status status, std::string message) {
  return JsonAnswer(req, status, Json{{"error", std::move(message)}});
}

Response EmptyAnswer(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  return res;
}

// RFC 3339 in UTC with milliseconds, e.g. 2025-03-01T09:30:00.250Z.
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char out[40];
  const std::size_t n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(out + n, sizeof out - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return out;
}

std::string NewConfigId() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id = "rc_";
  for (unsigned char b : bytes) {
    id += kDigits[b >> 4];
    id += kDigits[b & 15];
  }
  return id;
}

// ---- Router configurations ----

// The option records in the order they are written. The router does not look into them: each is
// kept as the JSON object it came as, fields unknown to us included.
constexpr std::array<std::string_view, 5> kOptionKeys = {"llm", "search", "sts", "stt", "tts"};
using Options = std::array<std::optional<Json>, kOptionKeys.size()>;

// The body of a create or a replace.
struct ConfigRequest {
  std::string name;
  Options options;
};

std::expected<ConfigRequest, std::string> ParseConfigRequest(std::string_view body) {
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected("request body is not JSON");
  if (!json.is_object()) return std::unexpected("request body is not a JSON object");
  ConfigRequest request;
  auto name = json.find("name");
  if (name != json.end() && !name->is_null()) {
    if (!name->is_string()) return std::unexpected("name must be a string");
    request.name = name->get<std::string>();
  }
  if (request.name.empty()) return std::unexpected("name is required");
  for (std::size_t i = 0; i < kOptionKeys.size(); ++i) {
    auto option = json.find(kOptionKeys[i]);
    if (option == json.end() || option->is_null()) continue;  // null reads as not set
    if (!option->is_object()) {
      return std::unexpected(std::string(kOptionKeys[i]) + " must be an object");
    }
    request.options[i] = std::move(*option);
  }
  return request;
}

struct RouterConfig {
  std::string scope;  // the owner's Caller::scope
  std::string id;
  std::string created_at;
  std::string updated_at;
  ConfigRequest content;

  Json ToJson() const {
    Json json = Json::object();
    json["created_at"] = created_at;
    json["id"] = id;
    const auto option = [&](std::size_t i) {
      if (content.options[i]) json[std::string(kOptionKeys[i])] = *content.options[i];
    };
    option(0);  // llm
    json["name"] = content.name;
    for (std::size_t i = 1; i < kOptionKeys.size(); ++i) option(i);
    json["updated_at"] = updated_at;
    return json;
  }
};

// All configurations of all callers, in creation order; a caller only ever reaches those of its
// own scope, and an id of another scope reads as unknown.
class ConfigStore {
 public:
  Json List(std::string_view scope) {
    std::lock_guard lock(mu_);
    Json list = Json::array();
    for (const auto& config : configs_) {
      if (config.scope == scope) list.push_back(config.ToJson());
    }
    return list;
  }

  Json Create(std::string_view scope, ConfigRequest request) {
    std::lock_guard lock(mu_);
    const std::string now = Timestamp();
    configs_.push_back({std::string(scope), NewConfigId(), now, now, std::move(request)});
    return configs_.back().ToJson();
  }

  std::optional<Json> Get(std::string_view scope, std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = Find(scope, id);
    if (it == configs_.end()) return std::nullopt;
    return it->ToJson();
  }

  std::optional<Json> Replace(std::string_view scope, std::string_view id, ConfigRequest request) {
    std::lock_guard lock(mu_);
    auto it = Find(scope, id);
    if (it == configs_.end()) return std::nullopt;
    it->content = std::move(request);
    it->updated_at = Timestamp();
    return it->ToJson();
  }

  // Whether `scope` has a configuration whose id or name is `config`: the socket's start message
  // may name either.
  bool Has(std::string_view scope, std::string_view config) {
    std::lock_guard lock(mu_);
    return std::any_of(configs_.begin(), configs_.end(), [&](const RouterConfig& c) {
      return c.scope == scope && (c.id == config || c.content.name == config);
    });
  }

  bool Delete(std::string_view scope, std::string_view id) {
    std::lock_guard lock(mu_);
    auto it = Find(scope, id);
    if (it == configs_.end()) return false;
    configs_.erase(it);
    return true;
  }

 private:
  std::vector<RouterConfig>::iterator Find(std::string_view scope, std::string_view id) {
    return std::find_if(configs_.begin(), configs_.end(),
                        [&](const RouterConfig& c) { return c.scope == scope && c.id == id; });
  }

  std::mutex mu_;
  std::vector<RouterConfig> configs_;
};

Response MethodNotAllowed(const Request& req, std::string_view allow) {
  Response res = ErrorAnswer(req, http::status::method_not_allowed, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
}

// /v1/router/configs (no id) and /v1/router/configs/ID.
Response HandleConfigs(ConfigStore& store, const Request& req, const Caller& caller,
                       const std::optional<std::string>& id) {
  const auto not_found = [&] {
    return ErrorAnswer(req, http::status::not_found, "router config " + *id + " not found");
  };
  const auto with_body = [&](auto&& then) {
    auto request = ParseConfigRequest(req.body());
    if (!request) return ErrorAnswer(req, http::status::bad_request, request.error());
    return then(std::move(*request));
  };

  if (!id) {
    switch (req.method()) {
      case http::verb::get:
        return JsonAnswer(req, http::status::ok, store.List(caller.scope));
      case http::verb::post:
        return with_body([&](ConfigRequest request) {
          return JsonAnswer(req, http::status::created,
                            store.Create(caller.scope, std::move(request)));
        });
      default:
        return MethodNotAllowed(req, "GET, POST");
    }
  }
  switch (req.method()) {
    case http::verb::get:
      if (auto config = store.Get(caller.scope, *id)) {
        return JsonAnswer(req, http::status::ok, *config);
      }
      return not_found();
    case http::verb::put:
      return with_body([&](ConfigRequest request) {
        if (auto config = store.Replace(caller.scope, *id, std::move(request))) {
          return JsonAnswer(req, http::status::ok, *config);
        }
        return not_found();
      });
    case http::verb::delete_:
      if (store.Delete(caller.scope, *id)) return EmptyAnswer(req, http::status::no_content);
      return not_found();
    default:
      return MethodNotAllowed(req, "GET, PUT, DELETE");
  }
}

// ---- Serving ----

struct Router {
  Keys keys;
  ConfigStore configs;
  RecogniserLoader* recognisers = nullptr;  // null: describe utterances rather than recognise them
  bool log_connections = false;
};

// What a connection needs to know after answering a request, and what is logged about it.
struct Outcome {
  unsigned status = 0;
  bool keep_alive = false;
  std::string_view caller = "none";
  std::string detail;  // appended to the log line, e.g. what a socket session carried
};

// The configuration routes: nullopt for any other path, else the id, empty for the collection.
// Segments come percent-decoded, so an id "a/b" sent as a%2Fb is one segment.
std::optional<std::optional<std::string>> MatchConfigs(const urls::url_view& url) {
  auto segments = url.segments();
  std::vector<std::string> parts(segments.begin(), segments.end());
  if (!url.is_path_absolute() || parts.size() < 3 || parts.size() > 4 || parts[0] != "v1" ||
      parts[1] != "router" || parts[2] != "configs") {
    return std::nullopt;
  }
  if (parts.size() == 3) return std::optional<std::string>{};
  return std::optional<std::string>{parts[3]};
}

class Session {
 public:
  Session(tcp::socket socket, Router& router) : socket_(std::move(socket)), router_(router) {}

  asio::awaitable<void> Run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, _] = co_await http::async_read_header(socket_, buffer_, parser, kUseTuple);
      if (ec) break;  // the client closed, or sent something that is not HTTP
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(socket_, go_on, asio::use_awaitable);
      }
      std::tie(ec, std::ignore) = co_await http::async_read(socket_, buffer_, parser, kUseTuple);
      if (ec) break;  // cut short, or larger than kBodyLimit
      const Request& req = parser.get();
      const Outcome outcome = co_await Dispatch(req);
      Log(req, outcome);
      if (!outcome.keep_alive) break;
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  // Every route is chosen here. A route that takes the connection over (a WebSocket upgrade)
  // branches off here too, after Identify, and answers its own handshake.
  asio::awaitable<Outcome> Dispatch(const Request& req) {
    auto url = urls::parse_origin_form(req.target());
    if (!url) {
      co_return co_await Send(ErrorAnswer(req, http::status::bad_request, "bad request target"));
    }
    if (url->path() == "/health") {
      Response res{http::status::ok, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.keep_alive(req.keep_alive());
      res.body() = "ok";
      res.prepare_payload();
      co_return co_await Send(std::move(res));
    }
    const bool stt = url->path() == "/v1/stt/stream";
    auto configs = MatchConfigs(*url);
    if (!stt && !configs) {
      co_return co_await Send(ErrorAnswer(req, http::status::not_found, "no such route"));
    }
    auto caller = Identify(req, router_.keys);
    if (!caller) {
      co_return co_await Send(ErrorAnswer(req, http::status::unauthorized, "unauthenticated"));
    }
    if (stt) co_return co_await Stream(req, *caller);
    Response res;
    try {
      res = HandleConfigs(router_.configs, req, *caller, *configs);
    } catch (const std::exception& e) {
      res = ErrorAnswer(req, http::status::internal_server_error, e.what());
    }
    co_return co_await Send(std::move(res), caller->kind);
  }

  // Hands the connection over to a socket session; it is not used for HTTP again.
  asio::awaitable<Outcome> Stream(const Request& req, const Caller& caller) {
    if (!beast::websocket::is_upgrade(req)) {
      Response res = ErrorAnswer(req, http::status::upgrade_required, "a WebSocket upgrade only");
      res.set(http::field::upgrade, "websocket");
      co_return co_await Send(std::move(res), caller.kind);
    }
    const StreamSummary summary = co_await ServeSttStream(
        std::move(socket_), req,
        [&](std::string_view config) { return router_.configs.Has(caller.scope, config); },
        router_.recognisers);
    co_return Outcome{summary.status, false, caller.kind,
                      "audio_frames=" + std::to_string(summary.audio_frames) +
                          " utterances=" + std::to_string(summary.utterances)};
  }

  asio::awaitable<Outcome> Send(Response res, std::string_view caller = "none") {
    const Outcome outcome{res.result_int(), res.keep_alive(), caller};
    co_await http::async_write(socket_, res, asio::use_awaitable);
    co_return outcome;
  }

  // The path only: a query could carry anything, and credentials never belong in the log.
  static void Log(const Request& req, const Outcome& outcome) {
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    std::fprintf(stderr, "method=%.*s path=%.*s status=%u caller=%.*s%s%s\n",
                 static_cast<int>(req.method_string().size()), req.method_string().data(),
                 static_cast<int>(target.size()), target.data(), outcome.status,
                 static_cast<int>(outcome.caller.size()), outcome.caller.data(),
                 outcome.detail.empty() ? "" : " ", outcome.detail.c_str());
  }

  tcp::socket socket_;
  Router& router_;
  beast::flat_buffer buffer_;
};

asio::awaitable<void> Serve(tcp::socket socket, Router& router) {
  if (router.log_connections) std::fprintf(stderr, "connection accepted\n");
  Session session{std::move(socket), router};
  try {
    co_await session.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connection ended: %s\n", e.what());
  }
}

// ---- Command line ----

struct Flags {
  unsigned short port = 0;
  unsigned threads = 1;
  bool log_connections = false;
  Keys keys;
  bool recognise = true;
  SpeechModel model;
};

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Flags are "--name value" or "--name=value". Each --key is followed by its --secret.
std::expected<Flags, std::string> ParseFlags(int argc, char** argv) {
  Flags flags;
  std::optional<std::string> pending_key;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg == "--log-connections") {
      flags.log_connections = true;
      continue;
    }
    if (auto eq = arg.find('='); eq != arg.npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::unexpected(std::string(arg) + " needs a value");
    }
    if (arg == "--port") {
      auto port = ParseNumber<unsigned short>(value);
      if (!port) return std::unexpected("bad --port " + std::string(value));
      flags.port = *port;
    } else if (arg == "--threads") {
      auto threads = ParseNumber<unsigned>(value);
      if (!threads || *threads == 0) return std::unexpected("bad --threads " + std::string(value));
      flags.threads = *threads;
    } else if (arg == "--recogniser") {
      if (value != "pocketsphinx" && value != "energy") {
        return std::unexpected("bad --recogniser " + std::string(value) +
                               " (pocketsphinx or energy)");
      }
      flags.recognise = value == "pocketsphinx";
    } else if (arg == "--model") {
      if (value.empty()) return std::unexpected("empty --model");
      flags.model.dir = std::string(value);
    } else if (arg == "--key") {
      if (pending_key) return std::unexpected("--key " + *pending_key + " has no --secret");
      if (value.empty()) return std::unexpected("empty --key");
      pending_key = std::string(value);
    } else if (arg == "--secret") {
      if (!pending_key) return std::unexpected("--secret without a --key before it");
      if (value.empty()) return std::unexpected("empty --secret");
      flags.keys.insert_or_assign(*std::exchange(pending_key, std::nullopt), std::string(value));
    } else {
      return std::unexpected("unknown flag " + std::string(arg));
    }
  }
  if (pending_key) return std::unexpected("--key " + *pending_key + " has no --secret");
  return flags;
}

int Main(int argc, char** argv) {
  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    std::fprintf(stderr,
                 "standin_router: %s\n"
                 "usage: standin_router [--port N] [--threads N] [--log-connections] "
                 "[--key KEY --secret SECRET]...\n"
                 "                      [--recogniser pocketsphinx|energy] [--model DIR]\n",
                 flags.error().c_str());
    return 2;
  }

  // Outlives the loop, and with it every session's worker.
  RecogniserLoader recognisers(flags->model);
  Router router{std::move(flags->keys),
                {},
                flags->recognise ? &recognisers : nullptr,
                flags->log_connections};
  return tessivo::test::RunStandin(
      {"standin_router", "127.0.0.1", flags->port, flags->threads, /*no_delay=*/false},
      [&router](tcp::socket socket) { return Serve(std::move(socket), router); });
}

}  // namespace
}  // namespace tessivo::test

int main(int argc, char** argv) { return tessivo::test::Main(argc, argv); }
