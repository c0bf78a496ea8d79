// The two small objects the installer reads from the release bucket: the registry pointer and the
// checksum sidecar, whatever their bodies hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto version = hoister::ParsePointer(body)) {
    if (version->empty() || version->size() > hoister::kSmallObjectLimit) std::abort();
    // The version goes into an object key.
    (void)hoister::BinaryKey("releases", *version, "gateway", "amd64");
  }
  if (auto digest = hoister::parseChecksum(body)) {
    if (digest->size() != 64) std::abort();
    if (digest->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) std::abort();
  }
  return 0;
}
