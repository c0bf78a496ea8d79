// A recorded call's WAV file with any content, read through the public entry point. The bytes go
// to an anonymous in-memory file named by its /proc path, so no disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorvex/recorded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("wav_fuzz", 0);
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }

  auto call = quorvex::RecordedCall(path);
  if (!call) return 0;
  // The samples come from the file, after at least the 12-byte RIFF header and a chunk header.
  if (call->audio().size() + 20 > size) std::abort();
  if (call->quiet().size() != quorvex::recordedQuietBytes) std::abort();
  return 0;
}
