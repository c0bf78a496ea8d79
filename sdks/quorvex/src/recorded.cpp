#include "quorvex/recorded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "recorded.hpp"

#include "files.hpp"

namespace quorvex {
namespace detail {
namespace {

using tessivo::Error;
using tessivo::Fail;

tessivo::Result<std::vector<std::byte>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::vector<std::byte> data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::byte, 64 * 1024> block;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError("read", path, errno));
    }
    data.insert(data.end(), block.begin(), block.begin() + n);
  }
}

std::uint32_t Le16(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8;
}
std::uint32_t Le32(const std::byte* p) { return Le16(p) | Le16(p + 2) << 16; }

bool TagIs(const std::byte* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

tessivo::Result<std::vector<std::byte>> readWAV(const std::string& path) {
  auto file = ReadFile(path);
  if (!file) return Fail(file.error());
  std::vector<std::byte>& b = *file;

  // The RIFF length at bytes 4-7 is not trusted: the chunk walk below goes by the file's real size.
  if (b.size() < 12 || !TagIs(&b[0], "RIFF") || !TagIs(&b[8], "WAVE")) {
    return Fail("quorvex: " + path + " is not a WAV file");
  }
  // The format is checked wherever its chunk stands: the walk goes on past the first "data" chunk
  // until it has met a "fmt " chunk too, so that audio before its format is not taken unchecked.
  std::optional<std::pair<std::size_t, std::size_t>> data;  // the first data chunk's body
  bool formatChecked = false;
  std::size_t at = 12;
  while (b.size() - at >= 8 && !(data && formatChecked)) {
    const std::byte* header = &b[at];
    const std::size_t body = at + 8;
    // A chunk cut short by the end of the file holds what is there.
    const std::size_t length = std::min<std::size_t>(Le32(header + 4), b.size() - body);
    if (TagIs(header, "data") && !data) data.emplace(body, length);
    if (TagIs(header, "fmt ")) {
      if (length < 16) return Fail("quorvex: " + path + " has a format chunk too short to read");
      const std::byte* f = &b[body];
      const std::uint32_t format = Le16(f), channels = Le16(f + 2), rate = Le32(f + 4),
                          bits = Le16(f + 14);
      if (format != 1 || channels != 1 || rate != static_cast<std::uint32_t>(transcriptionRate) ||
          bits != 16) {
        return Fail("quorvex: " + path + " is not 16 kHz mono PCM16: format " +
                    std::to_string(format) + ", " + std::to_string(channels) + " channels, " +
                    std::to_string(rate) + " Hz, " + std::to_string(bits) + " bits");
      }
      formatChecked = true;
    }
    // Any other chunk (LIST, fact, ...) is skipped; an odd body is followed by a pad byte.
    at = body + length + length % 2;
    if (at > b.size()) break;
  }
  if (!data) return Fail("quorvex: " + path + " holds no audio");
  // Samples of no stated format could be anything: 44.1 kHz stereo would play as noise.
  if (!formatChecked) return Fail("quorvex: " + path + " has no format chunk");
  // Keep only the samples, in the buffer they were read into.
  const auto [start, length] = *data;
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(start));
  b.resize(length);
  b.shrink_to_fit();
  return std::move(*file);
}

void PlayRecorded(std::span<const std::span<const std::byte>> parts, std::size_t chunk,
                  const ChunkConsumer& consume, const std::function<void()>& pause) {
  for (const std::span<const std::byte> part : parts) {
    for (std::size_t start = 0; start < part.size(); start += chunk) {
      if (!consume(part.subspan(start, std::min(chunk, part.size() - start)))) return;
      pause();
    }
  }
}

}  // namespace detail

void Recording::Run(const ChunkConsumer& consume) const {
  const std::array<std::span<const std::byte>, 2> parts = {Audio(), Quiet()};
  // No clock: time spent in the consumer is not made up, so a run is never faster than real time.
  detail::PlayRecorded(parts, kRecordedChunkBytes, consume,
                       [] { std::this_thread::sleep_for(recordedChunk); });
}

tessivo::Result<Recording> RecordedCall(const std::string& path) {
  auto audio = detail::readWAV(path);
  if (!audio) return tessivo::Fail(audio.error());
  return Recording(std::make_shared<const std::vector<std::byte>>(std::move(*audio)),
                   std::make_shared<const std::vector<std::byte>>(kRecordedQuietBytes));
}

}  // namespace quorvex
