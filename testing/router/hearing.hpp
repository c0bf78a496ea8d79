// What listens to one speech-to-text session's audio and turns it into transcription frames.
//
// The session calls a Hearing only on its own strand, and a Hearing answers through the
// session's HearingSink, also only on that strand. Two kinds:
//   - EnergyHearing finds utterances by energy (utterances.hpp) and describes them
//     ("utterance 1 (1.2 s)"); all of it runs inline on the strand.
//   - SpeechHearing recognises the words with pocketsphinx on a worker thread of its own, with
//     the same utterance finding deciding where an utterance ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "testing/router/recogniser.hpp"
#include "testing/router/utterances.hpp"

namespace tessivo::test {

// The session's side. Every call comes on the session's strand.
class HearingSink {
 public:
  virtual ~HearingSink() = default;
  // A transcription frame to send.
  virtual void Frame(nlohmann::ordered_json frame) = 0;
  // `bytes` of the audio given to Audio have been dealt with (the backlog shrinks).
  virtual void Heard(std::size_t bytes) = 0;
  // The last call: after End, once everything before it is dealt with, or after a failure, which
  // `error` describes (the session reports it and hangs up). `utterances` counts those found.
  virtual void Done(int utterances, std::optional<std::string> error) = 0;
};

class Hearing {
 public:
  virtual ~Hearing() = default;
  virtual void Audio(std::vector<std::byte> pcm) = 0;
  // The audio has paused: an utterance still open is finished now.
  virtual void Gap() = 0;
  // No more audio. An open utterance is counted but nobody hears its result.
  virtual void End() = 0;
};

// The frame of one result.
nlohmann::ordered_json TranscriptionFrame(std::string text, bool final, int utterance,
                                          const std::string& provider, const std::string& model);

std::unique_ptr<Hearing> NewEnergyHearing(HearingSink& sink);

// Owns one worker thread, started here, and through it one Recogniser, which the worker loads with
// `loader` and frees when the session is done. Audio waits in a queue for the worker, which
// decodes it in turns with the other sessions' workers (`loader.Turns()`); results are posted to
// `strand`. The session must wait for Done before destroying it; if it is destroyed earlier (its
// loop is being torn down), the destructor stops the worker, which then posts nothing more, and
// joins it.
std::unique_ptr<Hearing> NewSpeechHearing(HearingSink& sink, boost::asio::any_io_executor strand,
                                          RecogniserLoader& loader);

}  // namespace tessivo::test
