// A text message from the router, read as a frame; what parses re-encodes to JSON that parses
// again to a frame with the same entries and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quorvex/socket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = quorvex::Frame::Parse(text);
  if (!frame) return 0;

  (void)frame->Type();
  for (const auto& key : frame->Keys()) {
    (void)frame->String(key);
    (void)frame->Bool(key);
    if (!frame->Raw(key)) std::abort();
  }
  auto encoded = frame->Encode();
  if (!encoded) std::abort();
  auto again = quorvex::Frame::Parse(*encoded);
  if (!again || again->Keys() != frame->Keys()) std::abort();
  // The same values, not always the same text: numbers are written the JSON library's way, so
  // -0e3 comes back as -0 and then as 0.
  for (const auto& key : frame->Keys()) {
    if (nlohmann::json::parse(again->Raw(key)->Text()) !=
        nlohmann::json::parse(frame->Raw(key)->Text())) {
      std::abort();
    }
  }
  return 0;
}
