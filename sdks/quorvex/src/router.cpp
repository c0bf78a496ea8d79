#include "quorvex/router.hpp"

#include <future>

#include "runtime.hpp"
#include "tessivo/fork.hpp"

namespace quorvex {
namespace {

// Whether an option record names a target: present, with a non-empty Target.
template <class T>
std::optional<bool> Names(const Frame& options, const std::string& key) {
  const T* record = options.Record<T>(key);
  if (record == nullptr) return std::nullopt;
  return record->Target.has_value() && !record->Target->empty();
}

// The reader's end: nothing for a socket closed here, a debug record for any other end.
void ended(const std::shared_ptr<tessivo::log::Logger>& logger, std::string_view kind,
           const tessivo::Error& err) {
  if (tessivo::Is(err, ErrSocketClosed)) return;
  logger->Debug("the " + std::string(kind) + " socket ended", {{"error", err}});
}

Transcript FromFrame(Frame frame) {
  Transcript t;
  t.Text = frame.String("text");
  t.Final = frame.Bool("final");
  t.Speaker = frame.String("speaker");
  t.Language = frame.String("language");
  t.Provider = frame.String("provider");
  t.Model = frame.String("model");
  t.Error = frame.String("error");
  t.Frame = std::move(frame);
  return t;
}

// Whether the options name a target: the first entry that is an option record decides.
bool named(const Frame& options) {
  using namespace acceleration;
  for (const auto& key : options.Keys()) {
    for (const auto decided : {Names<SttOptions>(options, key), Names<TtsOptions>(options, key),
                               Names<LlmOptions>(options, key), Names<StsOptions>(options, key)}) {
      if (decided) return *decided;
    }
  }
  return false;
}

// The option record in a frame entry, or an empty frame (an empty JSON object) without one.
template <class T>
void block(Frame& options, const std::string& key, const std::optional<T>& record) {
  if (record) {
    options.Set(key, *record);
  } else {
    options.Set(key, Frame());
  }
}

// The reader's end of the channel, on the socket's loop: every frame with a text "type" becomes a
// transcript, in arrival order; while the channel is full nothing more is read. When reading
// ends: the end-of-reading log, then the channel is closed, then the transcriber may go.
class TranscriptSink final : public detail::Sink {
 public:
  TranscriptSink(std::shared_ptr<Channel<Transcript>> transcripts,
                 std::shared_ptr<tessivo::log::Logger> logger, std::promise<void> done)
      : transcripts_(std::move(transcripts)), logger_(std::move(logger)), done_(std::move(done)) {}

  Taken Take(Message& message) override {
    if (!message.frame || message.frame->Type().empty()) return Taken::kYes;
    Transcript transcript = FromFrame(*message.frame);
    switch (transcripts_->TrySend(transcript)) {
      case Channel<Transcript>::Put::kSent:
        return Taken::kYes;
      case Channel<Transcript>::Put::kFull:
        return Taken::kFull;
      case Channel<Transcript>::Put::kRefused:
        break;
    }
    return Taken::kNoMore;
  }

  void WhenRoom(std::function<void()> wake) override { transcripts_->WhenRoom(std::move(wake)); }

  void Ended(const tessivo::Error& why) override {
    ended(logger_, "transcription", why);
    transcripts_->Close();
    done_.set_value();
  }

 private:
  std::shared_ptr<Channel<Transcript>> transcripts_;
  std::shared_ptr<tessivo::log::Logger> logger_;
  std::promise<void> done_;
};

}  // namespace

std::shared_ptr<tessivo::log::Logger> Router::logger() const {
  return Logger ? Logger : tessivo::log::Default();
}

tessivo::Result<std::unique_ptr<Socket>> Router::open(const tessivo::Context& ctx,
                                                      const std::string& modality,
                                                      const Frame& options) const {
  auto backend = Backend.Resolve();
  if (!backend) return tessivo::Fail(backend.error());
  if (Config.empty() && !named(options)) {
    return tessivo::Fail("quorvex: routing needs a target, either in the options or in a config");
  }
  auto headers = backend->Credentials();
  if (!headers) return tessivo::Fail(headers.error());

  auto socket = detail::NewSocketOn(runtime_ ? runtime_ : detail::Runtime::Shared(),
                                    backend->SocketURL("/v1/" + modality + "/stream"),
                                    std::move(*headers), backend->HTTPClient, logger());
  if (auto opened = socket->Open(ctx); !opened) return tessivo::Fail(opened.error());

  Frame start;
  start.Set("type", "start");
  start.Set("config_id", std::string_view(Config));
  if (!Tags.empty()) start.Set("tags", Tags);
  start.Merge(options);
  if (auto sent = socket->Send(start); !sent) {
    (void)socket->Close();
    return tessivo::Fail(
        tessivo::Error::Wrap("quorvex: opening the " + modality + " socket", sent.error()));
  }
  return socket;
}

Transcribing::Transcribing(const Router& router) : router(std::make_shared<const Router>(router)) {}

tessivo::Result<std::unique_ptr<Transcriber>> Transcribing::Realtime(
    const tessivo::Context& ctx, const std::optional<acceleration::SttOptions>& options) const {
  Frame opts;
  block(opts, "stt", options);
  auto socket = router->open(ctx, "stt", opts);
  if (!socket) return tessivo::Fail(socket.error());
  return std::unique_ptr<Transcriber>(new Transcriber(std::move(*socket), router->logger()));
}

Transcriber::Transcriber(std::unique_ptr<Socket> socket,
                         std::shared_ptr<tessivo::log::Logger> logger)
    : socket_(std::move(socket)),
      transcripts_(std::make_shared<Channel<Transcript>>(events)),
      generation_(tessivo::ForkGeneration()) {
  read(std::move(logger));
}

Transcriber::~Transcriber() {
  (void)socket_->Close();
  // Nobody takes transcripts any more: a reader waiting for room gives up.
  transcripts_->Abandon();
  // In a child of fork() the reader is the parent's loop's: there is none here to wait for.
  if (read_end_.valid() && !Inherited()) read_end_.wait();
}

bool Transcriber::Inherited() const { return tessivo::ForkGeneration() != generation_; }

Receiver<Transcript> Transcriber::Transcripts() const {
  // In a child of fork() no reader fills the channel: what is queued stays readable, then it ends.
  if (Inherited()) transcripts_->Close();
  return Receiver<Transcript>(transcripts_);
}

tessivo::Status Transcriber::Send(std::span<const std::byte> audio) {
  return socket_->SendAudio(audio);
}

tessivo::Status Transcriber::Close() { return socket_->Close(); }

void Transcriber::read(std::shared_ptr<tessivo::log::Logger> logger) {
  std::promise<void> done;
  read_end_ = done.get_future();
  socket_->ReadInto(
      std::make_shared<TranscriptSink>(transcripts_, std::move(logger), std::move(done)));
}

}  // namespace quorvex
