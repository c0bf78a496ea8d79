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

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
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

// Loads recognisers for sessions, from any thread, one at a time: pocketsphinx's loading
// touches process-wide state.
class RecogniserLoader {
 public:
  explicit RecogniserLoader(SpeechModel model) : model_(std::move(model)) {}
  const SpeechModel& model() const { return model_; }
  // Blocks while the model is read.
  std::expected<std::unique_ptr<Recogniser>, std::string> Load();

 private:
  const SpeechModel model_;
  std::mutex mutex_;
};

}  // namespace tessivo::test
