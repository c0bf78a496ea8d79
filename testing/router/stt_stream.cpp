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

#include "tessivo/awaitable.hpp"
#include "testing/router/hearing.hpp"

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

using tessivo::kUseTuple;
constexpr std::size_t kMessageLimit = 1 << 20;
// An utterance still open when the audio has stopped coming for this long is finalised, so that
// a client that stops sending in mid-speech (and keeps listening) still gets its last result.
constexpr auto kAudioGap = std::chrono::seconds(2);
// Audio handed on and not yet heard, past which the reader stops reading: 10 s.
constexpr std::size_t kBacklogLimit = 10 * 32000;

std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json ErrorFrame(std::string message) {
  return Json{{"type", "error"}, {"error", std::move(message)}};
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
// reader hands audio to the hearing; the writer sends the frames the hearing answers with, in
// order, and tells it when the audio has paused. The session ends once the hearing is done.
class SttSession final : public HearingSink {
 public:
  SttSession(tcp::socket socket, RecogniserLoader* loader)
      : ws_(std::move(socket)),
        wake_(ws_.get_executor()),
        room_(ws_.get_executor()),
        loader_(loader) {}

  asio::awaitable<StreamSummary> Run(const http::request<http::string_body>& req,
                                     const ConfigLookup& known) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::seconds(10);  // also bounds our closing handshake
    ws_.set_option(timeouts);
    ws_.read_message_max(kMessageLimit);
    if (auto [ec] = co_await ws_.async_accept(req, kUseTuple); ec) {
      co_return StreamSummary{.status = 400};  // Beast has answered the bad handshake
    }
    summary_.status = 101;
    co_await (Read(known) && Write());
    co_return summary_;
  }

  // HearingSink, on the strand.
  void Frame(Json frame) override { Post(std::move(frame)); }
  void Heard(std::size_t bytes) override {
    backlog_ -= std::min(backlog_, bytes);
    room_.cancel();
  }
  void Done(int utterances, std::optional<std::string> error) override {
    summary_.utterances = utterances;
    done_ = true;
    if (error) {
      Post(ErrorFrame(std::move(*error)));
      close_after_writing_ = true;
    }
    room_.cancel();
    wake_.cancel();
  }

 private:
  // Whether the first message is a usable start message; if not, an error frame is queued and
  // the socket will be closed after it.
  asio::awaitable<bool> Start(const ConfigLookup& known) {
    auto [ec, n] = co_await ws_.async_read(buffer_, kUseTuple);
    if (ec) co_return false;
    auto refusal = ws_.got_text() ? CheckStart(beast::buffers_to_string(buffer_.cdata()), known)
                                  : "expected a start message before any audio";
    if (!refusal) co_return true;
    Post(ErrorFrame(std::move(*refusal)));
    close_after_writing_ = true;
    co_return false;
  }

  asio::awaitable<void> Read(const ConfigLookup& known) {
    if (co_await Start(known)) {
      hearing_ =
          loader_ ? NewSpeechHearing(*this, ws_.get_executor(), *loader_) : NewEnergyHearing(*this);
      for (;;) {
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, kUseTuple);
        if (ec || done_) break;  // closed by the client, dropped, a protocol error, or failed
        if (ws_.got_text()) {
          Post(ErrorFrame("expected audio in binary frames"));
          continue;
        }
        ++summary_.audio_frames;
        last_audio_ = Clock::now();
        audio_since_gap_ = true;
        const auto bytes = buffer_.cdata();
        const auto* data = static_cast<const std::byte*>(bytes.data());
        backlog_ += bytes.size();
        hearing_->Audio({data, data + bytes.size()});
        wake_.cancel();  // the writer moves its audio-gap deadline
        // A client sending faster than the audio can be heard waits here, and then in TCP.
        while (backlog_ > kBacklogLimit && !done_) {
          room_.expires_at(Clock::time_point::max());
          co_await room_.async_wait(kUseTuple);
        }
      }
      hearing_->End();
    } else {
      done_ = true;
    }
    reading_ = false;
    wake_.cancel();
  }

  asio::awaitable<void> Write() {
    bool broken = false;
    for (;;) {
      while (!outbox_.empty() && !broken) {
        const std::string text = Dump(outbox_.front());
        outbox_.pop_front();
        ws_.text(true);
        if (auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kUseTuple); ec) {
          // The connection is gone or stuck; make sure the reader stops too, and keep waiting
          // for the hearing to finish.
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).close(ignored);
          broken = true;
        }
      }
      outbox_.clear();
      // Done, and the reader has stopped too, or is to be stopped by closing.
      if (done_ && (!reading_ || close_after_writing_)) break;
      // Sleep until something is posted, or until the audio has paused long enough.
      const bool gap_due = reading_ && audio_since_gap_;
      wake_.expires_at(gap_due ? last_audio_ + kAudioGap : Clock::time_point::max());
      auto [ec] = co_await wake_.async_wait(kUseTuple);
      if (!ec && reading_ && audio_since_gap_ && Clock::now() - last_audio_ >= kAudioGap) {
        audio_since_gap_ = false;
        if (hearing_) hearing_->Gap();
      }
    }
    if (close_after_writing_ && !broken) {
      co_await ws_.async_close(websocket::close_code::policy_error, kUseTuple);
    }
  }

  void Post(Json frame) {
    outbox_.push_back(std::move(frame));
    wake_.cancel();
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer wake_;  // the writer's
  asio::steady_timer room_;  // the reader's, while the backlog is full
  beast::flat_buffer buffer_;
  std::deque<Json> outbox_;
  RecogniserLoader* const loader_;
  Clock::time_point last_audio_;
  bool audio_since_gap_ = false;
  std::size_t backlog_ = 0;  // bytes handed to the hearing and not yet heard
  bool reading_ = true;
  bool done_ = false;  // the hearing has finished, or never started
  bool close_after_writing_ = false;
  StreamSummary summary_;
  std::unique_ptr<Hearing> hearing_;  // last: destroyed first, while the rest is still there
};

}  // namespace

asio::awaitable<StreamSummary> ServeSttStream(tcp::socket socket,
                                              const http::request<http::string_body>& req,
                                              ConfigLookup known, RecogniserLoader* loader) {
  SttSession session(std::move(socket), loader);
  co_return co_await session.Run(req, known);
}

}  // namespace tessivo::test
