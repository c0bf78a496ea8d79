// Finds utterances in 16 kHz mono 16-bit PCM by energy alone: a 20 ms window whose RMS reaches
// kThreshold is speech; speech opens an utterance, and kSilenceWindows quiet windows in a row
// close it. The stand-in router's "transcripts" are descriptions of what this finds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessivo::test {

struct UtteranceEvent {
  int utterance = 0;  // 1 for the first utterance of the stream
  bool final = false;
  int speech_ms = 0;  // from the first loud window to the end of the last one heard so far

  bool operator==(const UtteranceEvent&) const = default;
};

// "utterance 2 (1.4 s)".
std::string Describe(const UtteranceEvent& event);

class UtteranceDetector {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kWindowSamples = kSampleRate / 50;  // 20 ms
  static constexpr int kWindowMs = 20;
  // About -36 dBFS: above a quiet line's hiss, well below normal speech.
  static constexpr double kThreshold = 500;
  static constexpr int kSilenceWindows = 30;  // 600 ms
  static constexpr int kInterimWindows = 50;  // an interim result per second of speech heard

  // Takes the next bytes of the stream, split anywhere (a sample may straddle two calls), and
  // returns what they completed, in order.
  std::vector<UtteranceEvent> Feed(std::span<const std::byte> pcm);

  // The final result of an utterance still open when the audio ends; nullopt when none is open.
  // A window left incomplete is not counted.
  std::optional<UtteranceEvent> Finish();

  bool Open() const { return open_; }
  // Utterances finalised so far.
  int Finished() const { return finished_; }

 private:
  void EndWindow(std::vector<UtteranceEvent>& events);
  UtteranceEvent Current(bool final) const {
    return {started_, final, speech_windows_ * kWindowMs};
  }

  std::optional<std::byte> low_byte_;  // the first half of a sample cut by a call boundary
  double sum_squares_ = 0;
  int window_samples_ = 0;

  int started_ = 0;
  int finished_ = 0;
  bool open_ = false;
  int windows_ = 0;         // since the open utterance began
  int speech_windows_ = 0;  // up to the end of its last loud window
  int quiet_windows_ = 0;   // in a row, at its end
  int interims_ = 0;        // interim results sent for it
};

}  // namespace tessivo::test
