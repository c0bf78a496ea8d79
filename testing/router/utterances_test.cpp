/*
 * Checks the utterance detector on synthetic tones whose stretch lengths fix the expected events
 * to the millisecond. The tests cover a table of whole streams, the same stream fed in pieces, and
 * audio that ends in mid-utterance.
 */
#include "testing/router/utterances.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "testing/router/tones.hpp"

namespace tessivo::test {

void PrintTo(const UtteranceEvent& e, std::ostream* os) {
  *os << (e.final ? "final " : "interim ") << e.utterance << " @" << e.speech_ms << "ms";
}

namespace {

using test::Tones;
constexpr int kLoud = 8000;  // RMS about 5700
constexpr int kFaint = 400;  // RMS about 280, under the threshold

UtteranceEvent Interim(int utterance, int ms) { return {utterance, false, ms}; }
UtteranceEvent Final(int utterance, int ms) { return {utterance, true, ms}; }

TEST(UtteranceDetector, FindsUtterancesBySpeechThenSilence) {
  struct Case {
    const char* what;
    std::vector<std::byte> pcm;
    std::vector<UtteranceEvent> want;
  };
  // Stretches are multiples of 20 ms, so no window mixes two levels. In the pause case 580 ms is
  // 29 quiet windows, one short of closing, and the last 600 ms are the 30 that close. The faint
  // case ends with its second burst still open and too short for an interim, so that burst yields
  // no event.
  const std::vector<Case> cases = {
      {"silence only", Tones({{3000, 0}}), {}},
      {"a tone under the threshold", Tones({{2000, kFaint}, {1000, 0}}), {}},
      {"one burst",
       Tones({{200, 0}, {1200, kLoud}, {1000, 0}}),
       {Interim(1, 1000), Final(1, 1200)}},
      {"two bursts, an interim per second of the long one",
       Tones({{500, kLoud}, {1000, 0}, {2300, kLoud}, {700, 0}}),
       {Final(1, 500), Interim(2, 1000), Interim(2, 2000), Final(2, 2300)}},
      {"a pause shorter than the silence keeps one utterance",
       Tones({{400, kLoud}, {580, 0}, {400, kLoud}, {600, 0}}),
       {Interim(1, 1000), Final(1, 1380)}},
      {"a faint stretch counts as silence",
       Tones({{400, kLoud}, {600, kFaint}, {400, kLoud}}),
       {Final(1, 400)}},
  };
  for (const Case& c : cases) {
    UtteranceDetector detector;
    EXPECT_EQ(detector.Feed(c.pcm), c.want) << c.what;
  }
}

TEST(UtteranceDetector, SamplesMayBeSplitAnywhere) {
  const auto pcm = Tones({{700, kLoud}, {700, 0}, {1100, kLoud}, {600, 0}});
  UtteranceDetector whole;
  const auto want = whole.Feed(pcm);
  ASSERT_EQ(want.size(), 3u);

  UtteranceDetector pieces;
  std::vector<UtteranceEvent> got;
  std::size_t at = 0;
  // Sizes run 1, 4, 13, 40 and so on, so the first piece already cuts a sample in half; min keeps
  // the last one inside the buffer.
  for (std::size_t size = 1; at < pcm.size(); size = size * 3 + 1) {
    const std::size_t n = std::min(size, pcm.size() - at);
    for (const auto& e : pieces.Feed(std::span(pcm).subspan(at, n))) got.push_back(e);
    at += n;
  }
  EXPECT_EQ(got, want);
}

TEST(UtteranceDetector, FinishClosesAnOpenUtterance) {
  UtteranceDetector detector;
  EXPECT_EQ(detector.Finish(), std::nullopt);
  EXPECT_EQ(detector.Feed(Tones({{300, kLoud}, {1000, 0}, {800, kLoud}, {100, 0}})),
            std::vector{Final(1, 300)});
  EXPECT_TRUE(detector.Open());
  // The trailing 100 ms is five quiet windows: too few to close the utterance, and left out of its
  // 800 ms.
  EXPECT_EQ(detector.Finish(), Final(2, 800));
  EXPECT_EQ(detector.Finish(), std::nullopt);
  EXPECT_EQ(detector.Finished(), 2);
  EXPECT_EQ(Describe(Final(2, 1380)), "utterance 2 (1.4 s)");
}

}  // namespace
}  // namespace tessivo::test
