/// @file
/// A recorded call as a live-like audio source: a 16 kHz mono PCM16 WAV file handed out 100 ms at a
/// time at the pace of real time, followed by two seconds of silence.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvex/export.hpp"
#include "tessivo/error.hpp"

namespace quorvex {

/// The one audio format a recording may have: 16000 samples per second, mono, 16-bit linear PCM.
inline constexpr int transcriptionRate = 16000;
/// The audio in one chunk, and the pause after each chunk the consumer takes.
inline constexpr std::chrono::milliseconds recordedChunk{100};
/// The silence played after the recording.
inline constexpr std::chrono::seconds recordedQuiet{2};

/// Bytes of PCM16 mono audio at transcriptionRate that last `d`.
constexpr std::size_t PcmBytes(std::chrono::milliseconds d) {
  return static_cast<std::size_t>(transcriptionRate) * 2 * static_cast<std::size_t>(d.count()) /
         1000;
}
/// The bytes of one chunk: 3200.
inline constexpr std::size_t kRecordedChunkBytes = PcmBytes(recordedChunk);
/// The bytes of the silence after the recording: 64000.
inline constexpr std::size_t kRecordedQuietBytes = PcmBytes(recordedQuiet);
static_assert(kRecordedChunkBytes == 3200 && kRecordedQuietBytes == 64000);

/// Takes one chunk; true for the next one, false to stop. The chunk is a view that stays valid as
/// long as the recording does; the same bytes come again on every run, so never write into them.
using ChunkConsumer = std::function<bool(std::span<const std::byte>)>;

/// A loaded recording. Copies share the audio; a recording holds no position, so it can be run any
/// number of times, from several threads at once.
class QUORVEX_EXPORT Recording {
 public:
  /// Hands the audio, then the silence, to `consume` in chunks of kRecordedChunkBytes (the last
  /// chunk of the audio may be shorter), on this thread, sleeping recordedChunk after each chunk
  /// it takes. Returns when the chunks run out or at once when `consume` returns false.
  void Run(const ChunkConsumer& consume) const;

  /// The PCM16 samples of the file's data chunk, as stored.
  std::span<const std::byte> Audio() const { return *audio_; }
  /// The silence after them: kRecordedQuietBytes zero bytes.
  std::span<const std::byte> Quiet() const { return *quiet_; }

 private:
  friend tessivo::Result<Recording> RecordedCall(const std::string& path);
  Recording(std::shared_ptr<const std::vector<std::byte>> audio,
            std::shared_ptr<const std::vector<std::byte>> quiet)
      : audio_(std::move(audio)), quiet_(std::move(quiet)) {}
  std::shared_ptr<const std::vector<std::byte>> audio_;
  std::shared_ptr<const std::vector<std::byte>> quiet_;
};

/// Reads and checks the WAV file at `path` (16 kHz mono PCM16 only); running the result cannot
/// fail. Fails with the file system's error when the file cannot be read, or with "quorvex: PATH
/// ..." when it is not such a WAV file: its "fmt " chunk, before or after the audio, must say so,
/// and a file without one is refused.
QUORVEX_EXPORT tessivo::Result<Recording> RecordedCall(const std::string& path);

}  // namespace quorvex
