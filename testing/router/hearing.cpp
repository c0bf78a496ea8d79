#include "testing/router/hearing.hpp"

#include <chrono>
#include <cstdint>
#include <utility>

#include <boost/asio/post.hpp>

namespace tessivo::test {

using Json = nlohmann::ordered_json;

Json TranscriptionFrame(std::string text, bool final, int utterance, const std::string& provider,
                        const std::string& model) {
  const bool words = provider != "standin";
  return Json{{"type", "transcription"}, {"text", std::move(text)},
              {"final", final},          {"utterance", utterance},
              {"speaker", "speaker_1"},  {"language", words ? "en" : "und"},
              {"provider", provider},    {"model", model}};
}

namespace {

// ---- Descriptions of what the energy finds, inline ----

class EnergyHearing final : public Hearing {
 public:
  explicit EnergyHearing(HearingSink& sink) : sink_(sink) {}

  void Audio(std::vector<std::byte> pcm) override {
    for (const auto& event : detector_.Feed(pcm)) Send(event);
    sink_.Heard(pcm.size());
  }
  void Gap() override {
    if (auto event = detector_.Finish()) Send(*event);
  }
  void End() override {
    detector_.Finish();
    sink_.Done(detector_.Finished(), std::nullopt);
  }

 private:
  void Send(const UtteranceEvent& event) {
    sink_.Frame(
        TranscriptionFrame(Describe(event), event.final, event.utterance, "standin", "energy"));
  }

  HearingSink& sink_;
  UtteranceDetector detector_;
};

// ---- Words, on a worker thread ----

constexpr std::size_t kWindowBytes = UtteranceDetector::kWindowSamples * 2;
// Audio kept from before an utterance opens: the detector opens on the first loud window, and
// the recogniser wants the quiet and the soft onset before it.
constexpr std::size_t kPrerollWindows = 15;  // 300 ms
// How long a session's decoder works before it lets the next one in (DecodeTurns): long enough
// that reloading the cache after a switch costs little, short enough that interim results keep
// flowing for every session.
constexpr auto kTurn = std::chrono::milliseconds(100);

std::vector<std::int16_t> Samples(std::span<const std::byte> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(std::to_integer<std::uint16_t>(bytes[2 * i]) |
                                           std::to_integer<std::uint16_t>(bytes[2 * i + 1]) << 8);
  }
  return samples;
}

class SpeechHearing final : public Hearing {
 public:
  SpeechHearing(HearingSink& sink, boost::asio::any_io_executor strand, RecogniserLoader& loader)
      : sink_(sink),
        strand_(std::move(strand)),
        loader_(loader),
        model_(loader.Model().Name()),
        worker_([this](std::stop_token stop) { Run(stop); }) {}

  ~SpeechHearing() override {
    {
      std::lock_guard lock(mutex_);
      orphaned_ = true;
    }
    worker_.request_stop();
    worker_.join();
  }

  void Audio(std::vector<std::byte> pcm) override { Push(std::move(pcm)); }
  void Gap() override { Push(GapMark{}); }
  void End() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_.notify_one();
  }

 private:
  struct GapMark {};
  using Command = std::variant<std::vector<std::byte>, GapMark>;
  using Failure = std::optional<std::string>;

  void Push(Command command) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(command));
    wake_.notify_one();
  }

  // Hands `f` to the session's strand, unless the session has gone.
  template <class F>
  void Post(F f) {
    std::lock_guard lock(mutex_);
    if (!orphaned_) boost::asio::post(strand_, std::move(f));
  }

  void Run(std::stop_token stop) {
    DecodeTurns& turns = loader_.Turns();
    {
      const auto turn = turns.Take(stop);
      if (!turn) return;
      auto taken = loader_.Load();
      if (!taken) {
        Post([&sink = sink_, error = taken.error()] { sink.Done(0, error); });
        return;
      }
      recogniser_ = std::move(*taken);
    }
    Failure failure;
    while (!failure) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, stop, [&] { return !queue_.empty() || ended_; });
        if (stop.stop_requested() || queue_.empty()) break;
      }
      // Work through what has come, for a turn at most, then let the next session's decoder in.
      const auto turn = turns.Take(stop);
      if (!turn) break;
      const auto until = std::chrono::steady_clock::now() + kTurn;
      do {
        Command command;
        {
          std::lock_guard lock(mutex_);
          if (queue_.empty()) break;
          command = std::move(queue_.front());
          queue_.pop_front();
        }
        if (auto* pcm = std::get_if<std::vector<std::byte>>(&command)) {
          failure = Listen(*pcm);
          Post([&sink = sink_, n = pcm->size()] { sink.Heard(n); });
        } else {
          failure = Finish();
        }
      } while (!failure && !stop.stop_requested() && std::chrono::steady_clock::now() < until);
    }
    detector_.Finish();  // an utterance cut off by the end counts, though nobody hears of it
    recogniser_.reset();
    if (!stop.stop_requested()) {
      Post([&sink = sink_, n = detector_.Finished(), failure] { sink.Done(n, failure); });
    }
  }

  // Takes audio as it comes, split anywhere, and feeds it on window by window.
  Failure Listen(std::span<const std::byte> pcm) {
    pending_.insert(pending_.end(), pcm.begin(), pcm.end());
    std::size_t at = 0;
    for (; pending_.size() - at >= kWindowBytes; at += kWindowBytes) {
      if (auto failure = Window(std::span(pending_).subspan(at, kWindowBytes))) return failure;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    return std::nullopt;
  }

  Failure Window(std::span<const std::byte> window) {
    const bool was_open = detector_.Open();
    const auto events = detector_.Feed(window);
    const auto samples = Samples(window);
    if (!was_open && events.empty() && !detector_.Open()) {
      preroll_.insert(preroll_.end(), samples.begin(), samples.end());
      const std::size_t keep = kPrerollWindows * UtteranceDetector::kWindowSamples;
      if (preroll_.size() > keep) preroll_.erase(preroll_.begin(), preroll_.end() - keep);
      return std::nullopt;
    }
    if (!was_open) {
      if (auto started = recogniser_->Start(); !started) return started.error();
      if (auto fed = Feed(preroll_); fed) return fed;
      preroll_.clear();
    }
    if (auto fed = Feed(samples); fed) return fed;
    for (const auto& event : events) {
      if (auto failure = event.final ? EndUtterance(event) : Interim(event)) return failure;
    }
    return std::nullopt;
  }

  Failure Feed(std::span<const std::int16_t> samples) {
    if (auto processed = recogniser_->Process(samples); !processed) return processed.error();
    if (!adapted_) first_.insert(first_.end(), samples.begin(), samples.end());
    return std::nullopt;
  }

  Failure Interim(const UtteranceEvent& event) {
    std::string partial = recogniser_->Partial();
    if (partial.empty() || partial == last_partial_) return std::nullopt;
    last_partial_ = partial;
    Send(std::move(partial), event);
    return std::nullopt;
  }

  Failure EndUtterance(const UtteranceEvent& event) {
    auto words = recogniser_->End();
    if (!words) return words.error();
    if (!adapted_) {
      // The first utterance was heard through the model's starting guess of the line's cepstral
      // mean; ending it has moved that guess to this caller's. Hear it once more with that.
      adapted_ = true;
      if (auto started = recogniser_->Start(); !started) return started.error();
      if (auto processed = recogniser_->Process(first_); !processed) return processed.error();
      words = recogniser_->End();
      if (!words) return words.error();
      first_ = {};
    }
    last_partial_.clear();
    if (!words->empty()) Send(std::move(*words), event);
    return std::nullopt;
  }

  Failure Finish() {
    if (auto event = detector_.Finish()) return EndUtterance(*event);
    return std::nullopt;
  }

  void Send(std::string text, const UtteranceEvent& event) {
    Post([&sink = sink_, frame = TranscriptionFrame(std::move(text), event.final, event.utterance,
                                                    "pocketsphinx", model_)]() mutable {
      sink.Frame(std::move(frame));
    });
  }

  HearingSink& sink_;
  const boost::asio::any_io_executor strand_;
  RecogniserLoader& loader_;
  const std::string model_;

  // Shared with the worker.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Command> queue_;
  bool ended_ = false;
  bool orphaned_ = false;

  // The worker's own.
  std::unique_ptr<Recogniser> recogniser_;
  UtteranceDetector detector_;
  std::vector<std::byte> pending_;     // less than a window
  std::vector<std::int16_t> preroll_;  // while no utterance is open
  std::vector<std::int16_t> first_;    // the session's first utterance, until heard again
  bool adapted_ = false;
  std::string last_partial_;

  std::jthread worker_;  // last: it starts once everything above is in place
};

}  // namespace

std::unique_ptr<Hearing> NewEnergyHearing(HearingSink& sink) {
  return std::make_unique<EnergyHearing>(sink);
}

std::unique_ptr<Hearing> NewSpeechHearing(HearingSink& sink, boost::asio::any_io_executor strand,
                                          RecogniserLoader& loader) {
  return std::make_unique<SpeechHearing>(sink, std::move(strand), loader);
}

}  // namespace tessivo::test
