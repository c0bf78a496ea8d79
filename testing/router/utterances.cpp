/*
 * Turns a byte stream into interim and final utterance events. Feed joins bytes into samples and
 * sums their squares; each full window goes to EndWindow, which opens, extends or closes the
 * utterance. State is kept between calls, so where the stream is cut does not change the events.
 */
#include "testing/router/utterances.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tessivo::test {

std::string Describe(const UtteranceEvent& event) {
  char text[64];
  std::snprintf(text, sizeof text, "utterance %d (%.1f s)", event.utterance,
                event.speech_ms / 1000.0);
  return text;
}

std::vector<UtteranceEvent> UtteranceDetector::Feed(std::span<const std::byte> pcm) {
  std::vector<UtteranceEvent> events;
  for (std::byte b : pcm) {
    if (!low_byte_) {
      low_byte_ = b;
      continue;
    }
    const auto sample = static_cast<std::int16_t>(std::to_integer<std::uint16_t>(*low_byte_) |
                                                  std::to_integer<std::uint16_t>(b) << 8);
    low_byte_.reset();
    sum_squares_ += static_cast<double>(sample) * sample;
    if (++window_samples_ == kWindowSamples) EndWindow(events);
  }
  return events;
}

void UtteranceDetector::EndWindow(std::vector<UtteranceEvent>& events) {
  const bool loud = std::sqrt(sum_squares_ / window_samples_) >= kThreshold;
  sum_squares_ = 0;
  window_samples_ = 0;

  if (!open_) {
    if (!loud) return;
    open_ = true;
    ++started_;
    windows_ = 0;
    interims_ = 0;
    quiet_windows_ = 0;
  }
  ++windows_;
  if (!loud) {
    if (++quiet_windows_ < kSilenceWindows) return;
    open_ = false;
    ++finished_;
    events.push_back(Current(true));
    return;
  }
  quiet_windows_ = 0;
  // Quiet windows join the length only when a loud one follows: 400 ms loud, 580 quiet and 400
  // loud make 20 + 29 + 20 = 69 windows, 1380 ms, while a closing silence adds nothing.
  speech_windows_ = windows_;
  if (speech_windows_ >= (interims_ + 1) * kInterimWindows) {
    ++interims_;
    events.push_back(Current(false));
  }
}

std::optional<UtteranceEvent> UtteranceDetector::Finish() {
  if (!open_) return std::nullopt;
  open_ = false;
  ++finished_;
  return Current(true);
}

}  // namespace tessivo::test
