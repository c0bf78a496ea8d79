// A recorded call's WAV file with any content, read through the public entry point.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "memfile.hpp"
#include "quorvex/recorded.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::AsFile(data, size);

  auto call = quorvex::RecordedCall(path);
  if (!call) return 0;
  // The samples come from the file, after at least the 12-byte RIFF header and a chunk header.
  if (call->Audio().size() + 20 > size) std::abort();
  if (call->Quiet().size() != quorvex::kRecordedQuietBytes) std::abort();
  return 0;
}
