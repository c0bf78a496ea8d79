// A customer's shared object built on the client libraries: with the static ones it holds their
// code (which must be position-independent for that), with the shared ones it links them. It
// uses the headers' templates and inline code, which call into the libraries, and copies a
// sentinel error in a static of its own.
#include <string>

#include "acceleration/json.hpp"
#include "acceleration/models.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/socket.hpp"
#include "tessivo/error.hpp"

namespace {

const tessivo::Error kClosed = quorvex::ErrSocketClosed;

}  // namespace

// The encoded frame, or the first thing that went wrong.
extern "C" __attribute__((visibility("default"))) const char* outside_plugin_run() {
  static std::string out;
  if (!tessivo::Is(tessivo::Error::Wrap("send", kClosed), quorvex::ErrSocketClosed) ||
      kClosed.Message() != "quorvex: the socket is not open") {
    return "the copied sentinel is not the sentinel";
  }
  auto options = acceleration::DecodeJson<acceleration::SttOptions>(R"({"diarize":true})");
  if (!options) return "decoding failed";
  quorvex::Frame frame;
  frame.Set("stt", *options);
  frame.Set("type", "start");
  const auto* held = frame.Record<acceleration::SttOptions>("stt");
  if (held == nullptr || held->Diarize != true) return "the frame lost its record";
  auto text = frame.Encode();
  if (!text) return "encoding failed";
  out = *text;
  return out.c_str();
}
