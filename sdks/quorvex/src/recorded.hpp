// Reading a recorded call's WAV file, and playing chunks with a pause that tests can replace.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quorvex/recorded.hpp"
#include "tessivo/error.hpp"

namespace quorvex::detail {

// The body of the first "data" chunk of the WAV file at `path`, after checking that the file has
// a "fmt " chunk, before or after the data, and that every one met until both are found says
// 16 kHz mono PCM16. A read failure comes back as the file system words it.
tessivo::Result<std::vector<std::byte>> readWAV(const std::string& path);

// One run over `parts` in order, in chunks of `chunk` bytes, calling `pause` after every chunk
// that `consume` takes; stops at once when `consume` returns false.
void PlayRecorded(std::span<const std::span<const std::byte>> parts, std::size_t chunk,
                  const ChunkConsumer& consume, const std::function<void()>& pause);

}  // namespace quorvex::detail
