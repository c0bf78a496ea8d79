// Synthetic audio for the stand-in router's tests: 16 kHz mono 16-bit little-endian PCM made of
// tone bursts and silences.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <vector>

namespace tessivo::test {

struct Stretch {
  int ms;
  int amplitude;  // of a 440 Hz sine; 0 is silence
};

inline std::vector<std::byte> Tones(std::initializer_list<Stretch> stretches) {
  std::vector<std::byte> pcm;
  for (const Stretch& s : stretches) {
    const int samples = s.ms * 16;
    for (int i = 0; i < samples; ++i) {
      const auto v = static_cast<std::int16_t>(
          std::lround(s.amplitude * std::sin(2 * std::numbers::pi * 440 * i / 16000.0)));
      const auto u = static_cast<std::uint16_t>(v);
      pcm.push_back(static_cast<std::byte>(u & 0xff));
      pcm.push_back(static_cast<std::byte>(u >> 8));
    }
  }
  return pcm;
}

}  // namespace tessivo::test
