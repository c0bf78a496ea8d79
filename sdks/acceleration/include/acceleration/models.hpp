/// @file
/// The JSON records of the router configuration API. Every optional field is a std::optional: it
/// is left out of the JSON when empty and written when set, even to false, 0, "" or an empty list.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acceleration/export.hpp"
#include "acceleration/json.hpp"

namespace acceleration {

/// The named texts of the records, one type each, so that one cannot be passed for another. The
/// router defines their values.
///@{
using Endpointing = NamedText<struct EndpointingTag>;              ///< when an utterance ends
using TranscriptionMode = NamedText<struct TranscriptionModeTag>;  ///< how transcription runs
using TranscriptFormat = NamedText<struct TranscriptFormatTag>;    ///< the transcript's form
using LlmOptionsFormat = NamedText<struct LlmOptionsFormatTag>;    ///< the answer's form
using LlmOptionsReasoningEffort = NamedText<struct LlmOptionsReasoningEffortTag>;  ///< reasoning
using LlmOptionsVerbosity = NamedText<struct LlmOptionsVerbosityTag>;      ///< the answer's length
using SearchOptionsContents = NamedText<struct SearchOptionsContentsTag>;  ///< what results hold
using SearchDepth = NamedText<struct SearchDepthTag>;  ///< how far a search goes
using StsOptionsTurnDetection = NamedText<struct StsOptionsTurnDetectionTag>;  ///< turn ends
///@}

/// An object of arbitrary JSON values ("overwrites", "output_schema").
using JsonObject = std::map<std::string, RawJson>;
/// An object of text values ("metadata", "pronunciations").
using TextObject = std::map<std::string, std::string>;

/// What the provider may do with the data of a request.
struct ACCELERATION_EXPORT DataPolicy {
  std::optional<bool> AllowTraining;     ///< "allow_training"
  std::optional<std::string> Retention;  ///< "retention"

  friend bool operator==(const DataPolicy&, const DataPolicy&) = default;  ///< member by member
};

/// Speech to text.
struct ACCELERATION_EXPORT SttOptions {
  std::optional<std::int64_t> Channels;                  ///< "channels"
  std::optional<acceleration::DataPolicy> DataPolicy;    ///< "data_policy"
  std::optional<bool> DetectLanguage;                    ///< "detect_language"
  std::optional<bool> Diarize;                           ///< "diarize"
  std::optional<bool> EagerEndOfTurn;                    ///< "eager_end_of_turn"
  std::optional<acceleration::Endpointing> Endpointing;  ///< "endpointing"
  std::optional<bool> Entities;                          ///< "entities"
  std::optional<bool> Events;                            ///< "events"
  std::optional<bool> Format;                            ///< "format"
  std::optional<bool> Interim;                           ///< "interim"
  std::optional<std::vector<std::string>> Keyterms;      ///< "keyterms"
  std::optional<std::vector<std::string>> Languages;     ///< "languages"
  std::optional<std::int64_t> MaxSpeakers;               ///< "max_speakers"
  std::optional<TranscriptionMode> Mode;                 ///< "mode"
  std::optional<TranscriptFormat> Output;                ///< "output"
  std::optional<JsonObject> Overwrites;                  ///< "overwrites"
  std::optional<bool> ProfanityFilter;                   ///< "profanity_filter"
  std::optional<std::vector<std::string>> Providers;     ///< "providers"
  std::optional<bool> Redact;                            ///< "redact"
  std::optional<std::int64_t> SampleRate;                ///< "sample_rate"
  std::optional<std::int64_t> SilenceMs;                 ///< "silence_ms"
  std::optional<bool> Summary;                           ///< "summary"
  std::optional<std::string> Target;                     ///< "target"
  std::optional<std::int64_t> UtteranceEndMs;            ///< "utterance_end_ms"
  std::optional<bool> Words;                             ///< "words"

  friend bool operator==(const SttOptions&, const SttOptions&) = default;  ///< member by member
};

/// Text to speech.
struct ACCELERATION_EXPORT TtsOptions {
  std::optional<std::vector<std::int64_t>> ChunkSchedule;  ///< "chunk_schedule"
  std::optional<acceleration::DataPolicy> DataPolicy;      ///< "data_policy"
  std::optional<std::string> Emotion;                      ///< "emotion"
  std::optional<std::string> Format;                       ///< "format"
  std::optional<std::vector<std::string>> Languages;       ///< "languages"
  std::optional<JsonObject> Overwrites;                    ///< "overwrites"
  std::optional<TextObject> Pronunciations;                ///< "pronunciations"
  std::optional<std::vector<std::string>> Providers;       ///< "providers"
  std::optional<float> Similarity;                         ///< "similarity"
  std::optional<float> Speed;                              ///< "speed"
  std::optional<float> Stability;                          ///< "stability"
  std::optional<std::string> Style;                        ///< "style"
  std::optional<std::string> Target;                       ///< "target"
  std::optional<std::string> Voice;                        ///< "voice"
  std::optional<float> Volume;                             ///< "volume"

  friend bool operator==(const TtsOptions&, const TtsOptions&) = default;  ///< member by member
};

/// Language model.
struct ACCELERATION_EXPORT LlmOptions {
  std::optional<LlmOptionsFormat> Format;                    ///< "format"
  std::optional<std::int64_t> MaxOutputTokens;               ///< "max_output_tokens"
  std::optional<TextObject> Metadata;                        ///< "metadata"
  std::optional<std::string> PromptCacheKey;                 ///< "prompt_cache_key"
  std::optional<std::vector<std::string>> Providers;         ///< "providers"
  std::optional<LlmOptionsReasoningEffort> ReasoningEffort;  ///< "reasoning_effort"
  std::optional<bool> Store;                                 ///< "store"
  std::optional<std::string> Target;                         ///< "target"
  std::optional<float> Temperature;                          ///< "temperature"
  std::optional<std::string> ToolChoice;                     ///< "tool_choice"
  std::optional<LlmOptionsVerbosity> Verbosity;              ///< "verbosity"

  friend bool operator==(const LlmOptions&, const LlmOptions&) = default;  ///< member by member
};

/// Web search.
struct ACCELERATION_EXPORT SearchOptions {
  std::optional<std::string> Category;                         ///< "category"
  std::optional<std::vector<SearchOptionsContents>> Contents;  ///< "contents"
  std::optional<SearchDepth> Depth;                            ///< "depth"
  std::optional<std::vector<std::string>> ExcludeDomains;      ///< "exclude_domains"
  std::optional<std::vector<std::string>> IncludeDomains;      ///< "include_domains"
  std::optional<std::string> Location;                         ///< "location"
  std::optional<std::int64_t> MaxAgeHours;                     ///< "max_age_hours"
  std::optional<JsonObject> OutputSchema;                      ///< "output_schema"
  std::optional<std::vector<std::string>> Providers;           ///< "providers"
  std::optional<std::int64_t> Results;                         ///< "results"
  std::optional<std::string> Target;                           ///< "target"

  friend bool operator==(const SearchOptions&,
                         const SearchOptions&) = default;  ///< member by member
};

/// Speech to speech.
struct ACCELERATION_EXPORT StsOptions {
  std::optional<acceleration::DataPolicy> DataPolicy;    ///< "data_policy"
  std::optional<bool> Images;                            ///< "images"
  std::optional<bool> InputTranscript;                   ///< "input_transcript"
  std::optional<std::string> Instructions;               ///< "instructions"
  std::optional<bool> InterruptResponse;                 ///< "interrupt_response"
  std::optional<std::vector<std::string>> Languages;     ///< "languages"
  std::optional<bool> OutputTranscript;                  ///< "output_transcript"
  std::optional<JsonObject> Overwrites;                  ///< "overwrites"
  std::optional<std::int64_t> PrefixPaddingMs;           ///< "prefix_padding_ms"
  std::optional<std::vector<std::string>> Providers;     ///< "providers"
  std::optional<std::int64_t> SilenceMs;                 ///< "silence_ms"
  std::optional<std::string> Target;                     ///< "target"
  std::optional<bool> Text;                              ///< "text"
  std::optional<bool> Tools;                             ///< "tools"
  std::optional<StsOptionsTurnDetection> TurnDetection;  ///< "turn_detection"
  std::optional<std::string> Voice;                      ///< "voice"

  friend bool operator==(const StsOptions&, const StsOptions&) = default;  ///< member by member
};

/// The body of create and update.
struct ACCELERATION_EXPORT RouterConfigRequest {
  std::optional<LlmOptions> Llm;        ///< "llm"
  std::string Name;                     ///< "name", always written
  std::optional<SearchOptions> Search;  ///< "search"
  std::optional<StsOptions> Sts;        ///< "sts"
  std::optional<SttOptions> Stt;        ///< "stt"
  std::optional<TtsOptions> Tts;        ///< "tts"

  friend bool operator==(const RouterConfigRequest&,
                         const RouterConfigRequest&) = default;  ///< member by member
};

/// A stored configuration, as the router returns it.
struct ACCELERATION_EXPORT RouterConfig {
  Timestamp CreatedAt;                  ///< "created_at"
  std::string Id;                       ///< "id"
  std::optional<LlmOptions> Llm;        ///< "llm"
  std::string Name;                     ///< "name"
  std::optional<SearchOptions> Search;  ///< "search"
  std::optional<StsOptions> Sts;        ///< "sts"
  std::optional<SttOptions> Stt;        ///< "stt"
  std::optional<TtsOptions> Tts;        ///< "tts"
  Timestamp UpdatedAt;                  ///< "updated_at"

  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;  ///< member by member
};

/// Every documented error body: {"error": "..."}.
struct ACCELERATION_EXPORT Error {
  std::string Error;  ///< "error"

  friend bool operator==(const struct Error&, const struct Error&) = default;  ///< member by member
};

/// A value compared for equality, kept as the JSON it arrived as: decoding stores the value's
/// bytes as they stand and encoding writes them back unchanged (null when empty).
class ACCELERATION_EXPORT Equals {
 public:
  Equals() = default;
  /// The JSON text of the value, kept as it is.
  explicit Equals(std::string raw) : raw_(std::move(raw)) {}

  /// The JSON text of the value; empty for a default value.
  const std::string& Raw() const { return raw_; }

  friend bool operator==(const Equals&, const Equals&) = default;  ///< member by member

 private:
  std::string raw_;
};

/// @cond
extern template tessivo::Result<std::string> EncodeJson(const DataPolicy&);
extern template tessivo::Result<std::string> EncodeJson(const SttOptions&);
extern template tessivo::Result<std::string> EncodeJson(const TtsOptions&);
extern template tessivo::Result<std::string> EncodeJson(const LlmOptions&);
extern template tessivo::Result<std::string> EncodeJson(const SearchOptions&);
extern template tessivo::Result<std::string> EncodeJson(const StsOptions&);
extern template tessivo::Result<std::string> EncodeJson(const RouterConfigRequest&);
extern template tessivo::Result<std::string> EncodeJson(const RouterConfig&);
extern template tessivo::Result<std::string> EncodeJson(const std::vector<RouterConfig>&);
extern template tessivo::Result<std::string> EncodeJson(const Error&);
extern template tessivo::Result<std::string> EncodeJson(const Equals&);

extern template tessivo::Result<DataPolicy> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<SttOptions> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<TtsOptions> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<LlmOptions> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<SearchOptions> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<StsOptions> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<RouterConfigRequest> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<RouterConfig> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<std::vector<RouterConfig>> DecodeJson(std::string_view,
                                                                      DecodeOptions);
extern template tessivo::Result<Error> DecodeJson(std::string_view, DecodeOptions);
extern template tessivo::Result<Equals> DecodeJson(std::string_view, DecodeOptions);
/// @endcond

}  // namespace acceleration
