#include "testing/router/stt_stream.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/router/utterances.hpp"

namespace tessivo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageLimit = 1 << 20;
// An utterance still open when the audio has stopped coming for this long is finalised, so that
// a client that stops sending in mid-speech (and keeps listening) still gets its last result.
constexpr auto kAudioGap = std::chrono::seconds(2);

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ErrorFrame(std::string message) {
  return Json{{"type", "error"}, {"error", std::move(message)}};
}

Json ResultFrame(const UtteranceEvent& event) {
  return Json{{"type", "transcription"},      {"text", Describe(event)}, {"final", event.final},
              {"utterance", event.utterance}, {"speaker", "speaker_1"},  {"language", "und"},
              {"provider", "standin"},        {"model", "energy"}};
}

bool NonEmptyString(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Why the start message cannot be used, or nullopt when it can.
std::optional<std::string> CheckStart(std::string_view text, const ConfigLookup& known) {
  const Json start = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (start.is_discarded()) return "the start message is not JSON";
  if (!start.is_object()) return "the start message is not a JSON object";
  const auto type = start.find("type");
  if (type == start.end() || !type->is_string()) return "the start message has no type";
  if (*type != "start") return "expected a start message, got type " + type->get<std::string>();

  const auto config = start.find("config_id");
  if (config == start.end() || !config->is_string()) return "config_id must be a string";
  const auto stt = start.find("stt");
  const bool has_stt = stt != start.end() && !stt->is_null();
  if (has_stt && !stt->is_object()) return "stt must be an object";
  const auto tags = start.find("tags");
  if (tags != start.end() &&
      !(tags->is_object() &&
        std::all_of(tags->begin(), tags->end(), [](const Json& v) { return v.is_string(); }))) {
    return "tags must be an object of strings";
  }

  const auto& config_id = config->get_ref<const std::string&>();
  if (config_id.empty()) {
    if (has_stt && NonEmptyString(*stt, "target")) return std::nullopt;
    return "routing needs a target, either in stt or in a config";
  }
  if (!known(config_id)) return "router config " + config_id + " not found";
  return std::nullopt;
}

// One socket session. Reading and writing run side by side on the connection's strand: the
// reader feeds audio to the detector and posts result frames; the writer sends them in order and
// also ends an utterance left open when the audio stops.
class SttSession {
 public:
  explicit SttSession(tcp::socket socket) : ws_(std::move(socket)), wake_(ws_.get_executor()) {}

  asio::awaitable<StreamSummary> run(const http::request<http::string_body>& req,
                                     const ConfigLookup& known) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds our closing handshake
    ws_.set_option(timeouts);
    ws_.read_message_max(kMessageLimit);
    if (auto [ec] = co_await ws_.async_accept(req, use_tuple); ec) {
      co_return StreamSummary{.status = 400};  // Beast has answered the bad handshake
    }
    summary_.status = 101;
    co_await (read(known) && write());
    detector_.Finish();  // an utterance cut off by the end counts, though nobody hears of it
    summary_.utterances = detector_.finished();
    co_return summary_;
  }

 private:
  // Whether the first message is a usable start message; if not, an error frame is queued and
  // the socket will be closed after it.
  asio::awaitable<bool> start(const ConfigLookup& known) {
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    if (ec) co_return false;
    auto refusal = ws_.got_text() ? CheckStart(beast::buffers_to_string(buffer_.cdata()), known)
                                  : "expected a start message before any audio";
    if (!refusal) co_return true;
    post(ErrorFrame(std::move(*refusal)));
    close_after_writing_ = true;
    co_return false;
  }

  asio::awaitable<void> read(const ConfigLookup& known) {
    if (co_await start(known)) {
      for (;;) {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
        if (ec) break;  // closed by the client, dropped, or a protocol error: all end quietly
        if (ws_.got_text()) {
          post(ErrorFrame("expected audio in binary frames"));
          continue;
        }
        ++summary_.audio_frames;
        last_audio_ = Clock::now();
        const auto bytes = buffer_.cdata();
        for (const auto& event :
             detector_.Feed({static_cast<const std::byte*>(bytes.data()), bytes.size()})) {
          post(ResultFrame(event));
        }
        wake_.cancel();  // the writer moves its audio-gap deadline
      }
    }
    reading_ = false;
    wake_.cancel();
  }

  asio::awaitable<void> write() {
    for (;;) {
      while (!outbox_.empty()) {
        const std::string text = Dump(outbox_.front());
        outbox_.pop_front();
        ws_.text(true);
        if (auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple); ec) {
          // The connection is gone or stuck; make sure the reader stops too.
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).close(ignored);
          co_return;
        }
      }
      if (!reading_) break;
      // Sleep until something is posted, or until the audio has paused long enough.
      wake_.expires_at(detector_.open() ? last_audio_ + kAudioGap : Clock::time_point::max());
      auto [ec] = co_await wake_.async_wait(use_tuple);
      if (!ec && detector_.open() && Clock::now() - last_audio_ >= kAudioGap) {
        if (auto event = detector_.Finish()) post(ResultFrame(*event));
      }
    }
    if (close_after_writing_) {
      co_await ws_.async_close(websocket::close_code::policy_error, use_tuple);
    }
  }

  void post(Json frame) {
    outbox_.push_back(std::move(frame));
    wake_.cancel();
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer wake_;
  beast::flat_buffer buffer_;
  std::deque<Json> outbox_;
  UtteranceDetector detector_;
  Clock::time_point last_audio_;
  bool reading_ = true;
  bool close_after_writing_ = false;
  StreamSummary summary_;
};

}  // namespace

asio::awaitable<StreamSummary> ServeSttStream(tcp::socket socket,
                                              const http::request<http::string_body>& req,
                                              ConfigLookup known) {
  SttSession session(std::move(socket));
  co_return co_await session.run(req, known);
}

}  // namespace tessivo::test
