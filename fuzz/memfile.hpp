// The fuzzer's input as a file: an anonymous in-memory file, rewritten on every call and named by
// its /proc path, for entry points that read a path. No disk is touched.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

inline const std::string& AsFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz_input", 0);
  if (fd < 0) std::abort();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  return path;
}

}  // namespace fuzz
