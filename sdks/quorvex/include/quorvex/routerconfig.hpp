/// @file
/// Router configurations declared as YAML files: the wanted state of one configuration, and
/// making the router hold it.
#pragma once

#include <optional>
#include <string>

#include "acceleration/models.hpp"
#include "quorvex/export.hpp"

namespace quorvex {

/// The wanted state of one named configuration. There is no speech-to-speech entry. A plain value;
/// nothing here blocks.
struct QUORVEX_EXPORT RouterOptions {
  std::string Name;                                   ///< "name"
  std::optional<acceleration::SttOptions> STT;        ///< "stt"
  std::optional<acceleration::TtsOptions> TTS;        ///< "tts"
  std::optional<acceleration::LlmOptions> LLM;        ///< "llm"
  std::optional<acceleration::SearchOptions> Search;  ///< "search"
};

}  // namespace quorvex
