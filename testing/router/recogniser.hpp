// Speech recognition for the stand-in router: pocketsphinx with a US English acoustic model, its
// pronouncing dictionary and its general language model (the Debian package pocketsphinx-en-us).
// Nothing in it knows what the audio is expected to say.
//
// A Recogniser is one pocketsphinx decoder. Decoders are not thread-safe: a Recogniser is used
// by one thread at a time. Each session gets a decoder of its own, loaded for it (about half a
// second of CPU) and freed after it: a decoder adapts to what it hears (the line's noise and
// cepstral mean), so one handed on from another session would make a session's words depend on
// who came before.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

struct ps_decoder_s;

namespace tessivo::test {

// Where the model's three parts are: DIR/en-us (the acoustic model), DIR/en-us.lm.bin (the
// language model) and DIR/cmudict-en-us.dict (the dictionary), as pocketsphinx-en-us installs
// them.
struct SpeechModel {
  static constexpr char kDefaultDir[] = "/usr/share/pocketsphinx/model/en-us";
  std::string dir = kDefaultDir;

  // What the transcription frames give as their "model": the directory's last component.
  std::string Name() const;
};

// One decoder. Every call blocks the calling thread for as long as the decoding takes; the owner
// makes sure that only one thread uses it at a time.
class Recogniser {
 public:
  // Reads the model; a message saying what is missing when it cannot.
  static std::expected<std::unique_ptr<Recogniser>, std::string> Load(const SpeechModel& model);
  ~Recogniser();
  Recogniser(const Recogniser&) = delete;
  Recogniser& operator=(const Recogniser&) = delete;

  // An utterance: Start, Process as often as audio comes, Partial whenever an interim guess is
  // wanted, End for the best hypothesis. The words are lower case, separated by single spaces;
  // empty when nothing was recognised. Errors are messages.
  std::expected<void, std::string> Start();
  std::expected<void, std::string> Process(std::span<const std::int16_t> samples);
  std::string Partial();
  std::expected<std::string, std::string> End();
  bool InUtterance() const { return in_utterance_; }

 private:
  explicit Recogniser(ps_decoder_s* decoder) : decoder_(decoder) {}
  ps_decoder_s* decoder_;  // owned
  bool in_utterance_ = false;
};

// Lets at most a given number of decoders work at once, the others waiting in the order they
// asked. A decoder's working set (the acoustic model's mixtures, the search's lexicon tree and
// language model) is several megabytes: decoders that the scheduler switches every few
// milliseconds on one core evict each other from the cache, and three sessions took half as long
// again as the same three heard one after another. Taking turns of a tenth of a second or so,
// one decoder per core, keeps that cost small.
//
// Used from any thread. Take blocks; a Turn gives its place back when it is destroyed.
class DecodeTurns {
 public:
  // The cores this process may run on, at least 1.
  static unsigned Cores();

  explicit DecodeTurns(unsigned at_once = Cores());
  DecodeTurns(const DecodeTurns&) = delete;
  DecodeTurns& operator=(const DecodeTurns&) = delete;

  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        Release();
        turns_ = std::exchange(other.turns_, nullptr);
      }
      return *this;
    }
    ~Turn() { Release(); }
    // False for the empty turn Take gives when it was stopped.
    explicit operator bool() const { return turns_ != nullptr; }

   private:
    friend class DecodeTurns;
    explicit Turn(DecodeTurns* turns) : turns_(turns) {}
    void Release() {
      if (turns_) std::exchange(turns_, nullptr)->Give();
    }
    DecodeTurns* turns_ = nullptr;
  };

  // Blocks until it is the caller's turn, or until `stop` is requested (an empty Turn).
  Turn Take(std::stop_token stop);
  // How many are waiting for a turn now.
  std::size_t Waiting() const;

 private:
  void Give();

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  unsigned free_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets, in the order they were asked for
};

// What the sessions of one router share: loading recognisers, from any thread, one at a time
// (pocketsphinx's loading touches process-wide state), and the turns their decoders take.
class RecogniserLoader {
 public:
  explicit RecogniserLoader(SpeechModel model, unsigned decoders_at_once = DecodeTurns::Cores())
      : model_(std::move(model)), turns_(decoders_at_once) {}
  const SpeechModel& Model() const { return model_; }
  // Blocks while the model is read.
  std::expected<std::unique_ptr<Recogniser>, std::string> Load();
  DecodeTurns& Turns() { return turns_; }

 private:
  const SpeechModel model_;
  std::mutex mutex_;
  DecodeTurns turns_;
};

}  // namespace tessivo::test
