// Spoken audio for tests, made on the spot by espeak-ng (resampled by sox): 16 kHz mono 16-bit
// little-endian PCM, as a client sends it. Both are Debian packages that scripts/setup installs.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::test {

// `words`: lower-case letters and spaces only, so that they go into the command line as they are.
inline std::vector<std::byte> Speak(std::string_view words) {
  for (char c : words) {
    if (!(c == ' ' || (c >= 'a' && c <= 'z')))
      throw std::invalid_argument("Speak: plain words only");
  }
  const std::string command = "espeak-ng -v en-us+f5 -s 160 --stdout '" + std::string(words) +
                              "' | sox -t wav - -t raw -r 16000 -c 1 -b 16 -e signed-integer - "
                              "2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("Speak: cannot run espeak-ng");
  std::vector<std::byte> pcm;
  std::byte buffer[8192];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    pcm.insert(pcm.end(), buffer, buffer + n);
  }
  if (::pclose(pipe) != 0 || pcm.size() < 3200) {
    throw std::runtime_error("Speak: espeak-ng and sox made no audio (are they installed?)");
  }
  pcm.resize(pcm.size() & ~std::size_t{1});
  return pcm;
}

// Quiet: digital silence under a faint hiss, well below what counts as speech.
inline std::vector<std::byte> Quiet(int ms) {
  std::vector<std::byte> pcm;
  unsigned seed = 12345;
  for (int i = 0; i < ms * 16; ++i) {
    seed = seed * 1103515245 + 12345;
    const auto v =
        static_cast<unsigned short>(static_cast<short>(static_cast<int>(seed >> 16) % 61 - 30));
    pcm.push_back(static_cast<std::byte>(v & 0xff));
    pcm.push_back(static_cast<std::byte>(v >> 8));
  }
  return pcm;
}

}  // namespace tessivo::test
