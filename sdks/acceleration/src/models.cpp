// JSON encoding and decoding of the records. Each record lists its fields once, in declaration
// order, in a Fields function; the writer and the reader both walk that list.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "acceleration/models.hpp"
#include "json_text.hpp"
#include "tessivo/text.hpp"

namespace acceleration {
namespace detail {

// Wraps the text without checking it, so a caller must pass valid JSON; the RawJson reader below
// passes what AppendValue wrote.
struct RawJsonAccess {
  static RawJson Make(std::string text) { return RawJson(std::move(text)); }
};

}  // namespace detail

namespace {

using Json = nlohmann::ordered_json;
using tessivo::Fail;
using tessivo::Status;

// Ignores const, so one Fields overload serves both the writer, which passes a const record, and
// the reader, which passes a mutable one.
template <class R, class T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// Calls v once per field with its JSON key and a reference to the member. The order of the calls
// is the order of keys in the output. A member left out here is neither written nor read, and its
// key counts as unknown.
template <class R, class V>
requires Is<R, DataPolicy>
void Fields(R& r, V&& v) {
  v("allow_training", r.AllowTraining);
  v("retention", r.Retention);
}

// The keys are in alphabetical order, and so the output is too. A visitor cannot stop the walk, so
// one that is finished has to ignore the remaining calls.
template <class R, class V>
requires Is<R, SttOptions>
void Fields(R& r, V&& v) {
  v("channels", r.Channels);
  v("data_policy", r.DataPolicy);
  v("detect_language", r.DetectLanguage);
  v("diarize", r.Diarize);
  v("eager_end_of_turn", r.EagerEndOfTurn);
  v("endpointing", r.Endpointing);
  v("entities", r.Entities);
  v("events", r.Events);
  v("format", r.Format);
  v("interim", r.Interim);
  v("keyterms", r.Keyterms);
  v("languages", r.Languages);
  v("max_speakers", r.MaxSpeakers);
  v("mode", r.Mode);
  v("output", r.Output);
  v("overwrites", r.Overwrites);
  v("profanity_filter", r.ProfanityFilter);
  v("providers", r.Providers);
  v("redact", r.Redact);
  v("sample_rate", r.SampleRate);
  v("silence_ms", r.SilenceMs);
  v("summary", r.Summary);
  v("target", r.Target);
  v("utterance_end_ms", r.UtteranceEndMs);
  v("words", r.Words);
}

// The constraint on R keeps these overloads apart, since they all share the same parameter list.
template <class R, class V>
requires Is<R, TtsOptions>
void Fields(R& r, V&& v) {
  v("chunk_schedule", r.ChunkSchedule);
  v("data_policy", r.DataPolicy);
  v("emotion", r.Emotion);
  v("format", r.Format);
  v("languages", r.Languages);
  v("overwrites", r.Overwrites);
  v("pronunciations", r.Pronunciations);
  v("providers", r.Providers);
  v("similarity", r.Similarity);
  v("speed", r.Speed);
  v("stability", r.Stability);
  v("style", r.Style);
  v("target", r.Target);
  v("voice", r.Voice);
  v("volume", r.Volume);
}

// A key here must be the exact JSON spelling: the writer emits it as it stands, and the reader
// also uses it in error paths.
template <class R, class V>
requires Is<R, LlmOptions>
void Fields(R& r, V&& v) {
  v("format", r.Format);
  v("max_output_tokens", r.MaxOutputTokens);
  v("metadata", r.Metadata);
  v("prompt_cache_key", r.PromptCacheKey);
  v("providers", r.Providers);
  v("reasoning_effort", r.ReasoningEffort);
  v("store", r.Store);
  v("target", r.Target);
  v("temperature", r.Temperature);
  v("tool_choice", r.ToolChoice);
  v("verbosity", r.Verbosity);
}

template <class R, class V>
requires Is<R, SearchOptions>
void Fields(R& r, V&& v) {
  v("category", r.Category);
  v("contents", r.Contents);
  v("depth", r.Depth);
  v("exclude_domains", r.ExcludeDomains);
  v("include_domains", r.IncludeDomains);
  v("location", r.Location);
  v("max_age_hours", r.MaxAgeHours);
  v("output_schema", r.OutputSchema);
  v("providers", r.Providers);
  v("results", r.Results);
  v("target", r.Target);
}

// Keys that also occur in other records, such as silence_ms and voice, are independent entries;
// changing one here does not affect the others.
template <class R, class V>
requires Is<R, StsOptions>
void Fields(R& r, V&& v) {
  v("data_policy", r.DataPolicy);
  v("images", r.Images);
  v("input_transcript", r.InputTranscript);
  v("instructions", r.Instructions);
  v("interrupt_response", r.InterruptResponse);
  v("languages", r.Languages);
  v("output_transcript", r.OutputTranscript);
  v("overwrites", r.Overwrites);
  v("prefix_padding_ms", r.PrefixPaddingMs);
  v("providers", r.Providers);
  v("silence_ms", r.SilenceMs);
  v("target", r.Target);
  v("text", r.Text);
  v("tools", r.Tools);
  v("turn_detection", r.TurnDetection);
  v("voice", r.Voice);
}

// The nested option records are reached through the same Write and Read overloads, so their fields
// are not repeated here.
template <class R, class V>
requires Is<R, RouterConfigRequest>
void Fields(R& r, V&& v) {
  v("llm", r.Llm);
  v("name", r.Name);
  v("search", r.Search);
  v("sts", r.Sts);
  v("stt", r.Stt);
  v("tts", r.Tts);
}

// Has the keys of RouterConfigRequest plus created_at, id and updated_at. Decoding such a document
// as a RouterConfigRequest therefore ignores those three, or fails on the first of them when
// unknown fields are disallowed.
template <class R, class V>
requires Is<R, RouterConfig>
void Fields(R& r, V&& v) {
  v("created_at", r.CreatedAt);
  v("id", r.Id);
  v("llm", r.Llm);
  v("name", r.Name);
  v("search", r.Search);
  v("sts", r.Sts);
  v("stt", r.Stt);
  v("tts", r.Tts);
  v("updated_at", r.UpdatedAt);
}

// Error is this namespace's record; the library's error type is written out as tessivo::Error
// throughout.
template <class R, class V>
requires Is<R, Error>
void Fields(R& r, V&& v) { v("error", r.Error); }

// Holds for a type that has a Fields overload, which routes it to the record versions of Write and
// Read. A new record needs only its Fields function to qualify.
template <class T>
concept Record = requires(T& r) {
  Fields(r, [](std::string_view, auto&) {});
};

// Lets the record writer tell at compile time which fields may be unset.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// ---- names for error messages

template <class T>
std::string TypeName();
// The pointer argument serves only to select an overload: the vector and map versions are more
// specialised than the plain one, so they win. Names nest by recursion, so a vector of strings
// gives "[]string".
template <class T>
std::string TypeNameOf(const std::vector<T>*) {
  return "[]" + TypeName<T>();
}
template <class T>
std::string TypeNameOf(const std::map<std::string, T>*) {
  return "map[string]" + TypeName<T>();
}
// Reached for types that are neither vectors nor string-keyed maps. A type without a name here
// stops the build once a reader needs to report a mismatch for it, because the assertion depends
// on T and fires only when instantiated.
template <class T>
std::string TypeNameOf(const T*) {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, RawJson>)
    return "JSON value";
  else if constexpr (std::is_same_v<T, Timestamp>)
    return "Timestamp";
  else if constexpr (std::is_same_v<T, DataPolicy>)
    return "DataPolicy";
  else if constexpr (std::is_same_v<T, SttOptions>)
    return "SttOptions";
  else if constexpr (std::is_same_v<T, TtsOptions>)
    return "TtsOptions";
  else if constexpr (std::is_same_v<T, LlmOptions>)
    return "LlmOptions";
  else if constexpr (std::is_same_v<T, SearchOptions>)
    return "SearchOptions";
  else if constexpr (std::is_same_v<T, StsOptions>)
    return "StsOptions";
  else if constexpr (std::is_same_v<T, RouterConfigRequest>)
    return "RouterConfigRequest";
  else if constexpr (std::is_same_v<T, RouterConfig>)
    return "RouterConfig";
  else if constexpr (std::is_same_v<T, Error>)
    return "Error";
  else if constexpr (std::is_same_v<T, Endpointing>)
    return "Endpointing";
  else if constexpr (std::is_same_v<T, TranscriptionMode>)
    return "TranscriptionMode";
  else if constexpr (std::is_same_v<T, TranscriptFormat>)
    return "TranscriptFormat";
  else if constexpr (std::is_same_v<T, LlmOptionsFormat>)
    return "LlmOptionsFormat";
  else if constexpr (std::is_same_v<T, LlmOptionsReasoningEffort>)
    return "LlmOptionsReasoningEffort";
  else if constexpr (std::is_same_v<T, LlmOptionsVerbosity>)
    return "LlmOptionsVerbosity";
  else if constexpr (std::is_same_v<T, SearchOptionsContents>)
    return "SearchOptionsContents";
  else if constexpr (std::is_same_v<T, SearchDepth>)
    return "SearchDepth";
  else if constexpr (std::is_same_v<T, StsOptionsTurnDetection>)
    return "StsOptionsTurnDetection";
  else
    static_assert(sizeof(T) == 0, "no name for this type");
}
template <class T>
std::string TypeName() {
  // The null pointer carries only the type and is not dereferenced.
  return TypeNameOf(static_cast<const T*>(nullptr));
}

// ---- writing

Status Write(std::string& out, bool v);
// The overloads are declared ahead of their bodies because the container templates call Write on
// element types. For elements from std, argument-dependent lookup would not find an overload in
// this namespace that was declared later.
Status Write(std::string& out, std::int64_t v);
Status Write(std::string& out, float v);
Status Write(std::string& out, const std::string& v);
Status Write(std::string& out, const RawJson& v);
Status Write(std::string& out, const Timestamp& v);
Status Write(std::string& out, const Equals& v);
template <class Tag>
Status Write(std::string& out, const NamedText<Tag>& v);
template <class T>
Status Write(std::string& out, const std::vector<T>& v);
template <class T>
Status Write(std::string& out, const std::map<std::string, T>& v);
template <Record R>
Status Write(std::string& out, const R& r);

Status Write(std::string& out, bool v) {
  out += v ? "true" : "false";
  return {};
}
Status Write(std::string& out, std::int64_t v) {
  out += std::to_string(v);
  return {};
}
// Fails for NaN and the infinities, which makes the whole enclosing record fail.
Status Write(std::string& out, float v) { return detail::AppendFloat32(out, v); }
Status Write(std::string& out, const std::string& v) {
  detail::AppendString(out, v);
  return {};
}
// Copied as it stands: text made by RawJson::Parse or by the reader below is already compact, with
// sorted keys.
Status Write(std::string& out, const RawJson& v) {
  out += v.Text();
  return {};
}
Status Write(std::string& out, const Timestamp& v) {
  auto text = v.Format();
  // Formatting a timestamp can fail, and that ends the encoding; nothing has been appended for it
  // by then.
  if (!text) return Fail(tessivo::Error::Wrap("json", text.error()));
  detail::AppendString(out, *text);
  return {};
}
Status Write(std::string& out, const Equals& v) {
  // An empty text would leave a key without a value, so null stands in for it. Other text is
  // copied verbatim, including any spacing inside it.
  out += v.Raw().empty() ? std::string_view("null") : std::string_view(v.Raw());
  return {};
}
// Writes whatever string is held, without comparing it with a list of known names.
template <class Tag>
Status Write(std::string& out, const NamedText<Tag>& v) {
  detail::AppendString(out, v.str());
  return {};
}
// An empty vector gives [], not null. The first element that fails ends the loop, leaving the
// bracket open.
template <class T>
Status Write(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    if (auto st = Write(out, v[i]); !st) return st;
  }
  out += ']';
  return {};
}
template <class T>
Status Write(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {  // std::map: ascending byte order
    if (!first) out += ',';
    first = false;
    detail::AppendString(out, key);
    out += ':';
    if (auto st = Write(out, value); !st) return st;
  }
  out += '}';
  return {};
}
// Visits the fields in Fields order and keeps the first error. The closing brace is added even
// after a failure, so the status, not the look of the text, tells whether the output can be used.
template <Record R>
Status Write(std::string& out, const R& r) {
  out += '{';
  bool first = true;
  Status st;
  auto member = [&](std::string_view key, const auto& value) {
    // Fields goes on calling after an error, so the remaining members are skipped here and cannot
    // overwrite the status.
    if (!st) return;
    // The flag changes only when a member is really written. If the first of two fields is unset,
    // the object starts directly with the second key and has no stray comma.
    if (!first) out += ',';
    first = false;
    detail::AppendString(out, key);
    out += ':';
    st = Write(out, value);
  };
  Fields(r, [&](std::string_view key, const auto& field) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(field)>>::value) {
      // An unset optional drops its key altogether instead of writing null. Fields that are not
      // optional are written even when empty or zero.
      if (field) member(key, *field);
    } else {
      member(key, field);
    }
  });
  out += '}';
  return st;
}

// ---- reading

struct Reader {
  // Held by reference, so the options must outlive the reader; in DecodeJson they are its own
  // parameter.
  const DecodeOptions& options;
  std::string path;  // of the value being read: "stt.languages[2]"

  // The path is empty only at the top level, where there is no field to name.
  std::string Where() const { return path.empty() ? "value" : "field \"" + path + "\""; }
};

// Numbers carry their literal, as in "number 1.5", so that a range error shows the offending
// value.
std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Among numbers AppendValue refuses only non-finite ones, and then the literal just stays
      // empty; that is why its status is dropped.
      std::string literal;
      (void)detail::AppendValue(literal, j);
      return "number " + literal;
    }
    default:
      return "value";
  }
}

// Decoding the text 3 as a DataPolicy gives "json: cannot unmarshal number 3 into value of type
// DataPolicy".
template <class T>
Status Mismatch(const Reader& rd, const Json& j) {
  return Fail("json: cannot unmarshal " + KindOf(j) + " into " + rd.Where() + " of type " +
              TypeName<T>());
}

// Overload resolution on the second parameter picks the reader for a field, so its C++ type alone
// decides which JSON kinds are accepted.
Status Read(const Json& j, bool& v, Reader& rd);
Status Read(const Json& j, std::int64_t& v, Reader& rd);
Status Read(const Json& j, float& v, Reader& rd);
Status Read(const Json& j, std::string& v, Reader& rd);
Status Read(const Json& j, RawJson& v, Reader& rd);
Status Read(const Json& j, Timestamp& v, Reader& rd);
template <class Tag>
Status Read(const Json& j, NamedText<Tag>& v, Reader& rd);
template <class T>
Status Read(const Json& j, std::optional<T>& v, Reader& rd);
template <class T>
Status Read(const Json& j, std::vector<T>& v, Reader& rd);
template <class T>
Status Read(const Json& j, std::map<std::string, T>& v, Reader& rd);
template <Record R>
Status Read(const Json& j, R& r, Reader& rd);

// A null leaves every field as it is; an optional one stays unset.
Status Read(const Json& j, bool& v, Reader& rd) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return Mismatch<bool>(rd, j);
  v = j.get<bool>();
  return {};
}

Status Read(const Json& j, std::int64_t& v, Reader& rd) {
  if (j.is_null()) return {};
  // nlohmann stores non-negative integers as unsigned and also counts them as integers, so this
  // test must come first. Otherwise 9223372036854775808 would skip the range check and wrap to a
  // negative number.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Mismatch<std::int64_t>(rd, j);
    }
    v = static_cast<std::int64_t>(u);
    return {};
  }
  // What remains is negative integers. A number written with a fraction or exponent, such as 5.0
  // or 1e3, is parsed as a float and refused.
  if (!j.is_number_integer()) return Mismatch<std::int64_t>(rd, j);
  v = j.get<std::int64_t>();
  return {};
}

// Integers are accepted as well and rounded to the nearest float representable, so large ones may
// lose digits.
Status Read(const Json& j, float& v, Reader& rd) {
  if (j.is_null()) return {};
  float f;
  if (j.is_number_unsigned()) {
    f = static_cast<float>(j.get<std::uint64_t>());
  } else if (j.is_number_integer()) {
    f = static_cast<float>(j.get<std::int64_t>());
  } else if (j.is_number_float()) {
    f = static_cast<float>(j.get<double>());
  } else {
    return Mismatch<float>(rd, j);
  }
  if (std::isinf(f)) return Mismatch<float>(rd, j);  // beyond the float range
  // Assigned only after the range check, so a refused number leaves the field unchanged.
  v = f;
  return {};
}

Status Read(const Json& j, std::string& v, Reader& rd) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Mismatch<std::string>(rd, j);
  v = j.get<std::string>();
  return {};
}

// Has no null case: a null is kept as the text "null". Inside an optional the null is caught
// earlier and the field is unset instead.
Status Read(const Json& j, RawJson& v, Reader&) {
  std::string text;
  if (auto st = detail::AppendValue(text, j); !st) return st;
  v = detail::RawJsonAccess::Make(std::move(text));
  return {};
}

Status Read(const Json& j, Timestamp& v, Reader& rd) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Mismatch<Timestamp>(rd, j);
  auto t = Timestamp::Parse(j.get_ref<const std::string&>());
  // Adds the field's path to the parser's error, which knows only the text.
  if (!t) return Fail(tessivo::Error::Wrap("json: " + rd.Where(), t.error()));
  v = *t;
  return {};
}

// Accepts any string, including names not known here. The mismatch message needs a name for each
// such type in TypeNameOf, or the build fails.
template <class Tag>
Status Read(const Json& j, NamedText<Tag>& v, Reader& rd) {
  if (j.is_null()) return {};
  if (!j.is_string()) return Mismatch<NamedText<Tag>>(rd, j);
  v = NamedText<Tag>(j.get<std::string>());
  return {};
}

// A null resets the value, so it also clears one set earlier under another spelling of the same
// key. Reading into a fresh value means a later key replaces the earlier one whole instead of
// merging with it, and a failed read leaves v untouched.
template <class T>
Status Read(const Json& j, std::optional<T>& v, Reader& rd) {
  if (j.is_null()) {
    v.reset();
    return {};
  }
  T value{};
  if (auto st = Read(j, value, rd); !st) return st;
  v = std::move(value);
  return {};
}

// A null or an empty array leaves the vector empty. If an element fails, v keeps its full new size
// with only the earlier elements filled in.
template <class T>
Status Read(const Json& j, std::vector<T>& v, Reader& rd) {
  if (j.is_null()) {
    v.clear();
    return {};
  }
  if (!j.is_array()) return Mismatch<std::vector<T>>(rd, j);
  v.clear();
  v.resize(j.size());
  // The path is one shared string: each element appends its index, as in [2], and the length is
  // cut back afterwards so that the next sibling starts from the parent's path.
  const std::size_t at = rd.path.size();
  for (std::size_t i = 0; i < j.size(); ++i) {
    rd.path.append("[").append(std::to_string(i)).append("]");
    auto st = Read(j[i], v[i], rd);  // a null element stays the zero value
    // Cutting the path before the status is checked is harmless, since the error message was built
    // inside Read.
    rd.path.resize(at);
    if (!st) return st;
  }
  return {};
}

// Replaces the whole map. A null member keeps its key: with a string map, {"a":null} gives an
// entry "a" holding an empty string.
template <class T>
Status Read(const Json& j, std::map<std::string, T>& v, Reader& rd) {
  if (j.is_null()) {
    v.clear();
    return {};
  }
  if (!j.is_object()) return Mismatch<std::map<std::string, T>>(rd, j);
  v.clear();
  const std::size_t at = rd.path.size();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The dot is left out at the top level, so paths start with the key itself.
    rd.path.append(at == 0 ? "" : ".").append(it.key());
    T value{};
    auto st = Read(*it, value, rd);
    rd.path.resize(at);
    if (!st) return st;
    v[it.key()] = std::move(value);
  }
  return {};
}

// Keys are taken in document order, each matched to a field exactly or else without regard to
// case, so a later key wins over an earlier one for the same field.
template <Record R>
Status Read(const Json& j, R& r, Reader& rd) {
  // Fields not mentioned in the document also keep their values, so reading into a record that is
  // already filled merges into it.
  if (j.is_null()) return {};
  if (!j.is_object()) return Mismatch<R>(rd, j);
  const std::size_t at = rd.path.size();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    bool matched = false;
    Status st;
    // The exact pass covers all fields before the case-insensitive one starts, so a field that
    // differs from the key only in case cannot take it from an exact match.
    for (const bool fold : {false, true}) {
      Fields(r, [&](std::string_view name, auto& field) {
        // The walk cannot be cut short, so this guard makes the first matching field the only one
        // that is read.
        if (matched || !(fold ? tessivo::EqualFoldASCII(name, key) : name == key)) return;
        matched = true;
        // Uses the field's own name, so errors show the declared spelling even if the document
        // used another.
        rd.path.append(at == 0 ? "" : ".").append(name);
        st = Read(*it, field, rd);
        rd.path.resize(at);
      });
      if (matched) break;
    }
    if (!st) return st;
    // Without the option, an unknown key is skipped and its value is not looked at beyond parsing.
    if (!matched && rd.options.disallow_unknown_fields) {
      std::string message = "json: unknown field ";
      // Quotes and escapes the key, giving for example: json: unknown field "foo".
      detail::AppendString(message, key);
      return Fail(std::move(message));
    }
  }
  return {};
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Text written before a failure is dropped here, so callers get either a complete document or an
// error.
template <class T>
tessivo::Result<std::string> EncodeJson(const T& value) {
  std::string out;
  if (auto st = Write(out, value); !st) return Fail(st.error());
  return out;
}

// Parses the complete text first and only then fills the record, so syntax errors are reported
// before any type mismatch. For a record type, a top-level null succeeds and returns a default
// value.
template <class T>
tessivo::Result<T> DecodeJson(std::string_view json, DecodeOptions options) {
  if constexpr (std::is_same_v<T, Equals>) {
    while (!json.empty() && IsJsonSpace(json.front())) json.remove_prefix(1);
    while (!json.empty() && IsJsonSpace(json.back())) json.remove_suffix(1);
    // The parse only checks the syntax; its tree is thrown away and the options play no part.
    if (auto parsed = detail::ParseJson(json); !parsed) return Fail(parsed.error());
    // Keeps the source text itself, so key order, inner spacing and number spelling survive a
    // round trip through EncodeJson.
    return Equals(std::string(json));
  } else {
    auto parsed = detail::ParseJson(json);
    if (!parsed) return Fail(parsed.error());
    T value{};
    Reader rd{options, {}};
    if (auto st = Read(*parsed, value, rd); !st) return Fail(st.error());
    return value;
  }
}

// Parsing and writing again normalises the text: { "b":1, "a":2 } is stored as {"a":2,"b":1}, so
// documents that differ only in spacing or key order end up with the same text.
tessivo::Result<RawJson> RawJson::Parse(std::string_view json) {
  auto parsed = detail::ParseJson(json);
  if (!parsed) return Fail(parsed.error());
  std::string text;
  if (auto st = detail::AppendValue(text, *parsed); !st) return Fail(st.error());
  return RawJson(std::move(text));
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated here. A new top-level record needs a line in this list and in the decoding list
// below.
template tessivo::Result<std::string> EncodeJson(const DataPolicy&);
template tessivo::Result<std::string> EncodeJson(const SttOptions&);
template tessivo::Result<std::string> EncodeJson(const TtsOptions&);
template tessivo::Result<std::string> EncodeJson(const LlmOptions&);
template tessivo::Result<std::string> EncodeJson(const SearchOptions&);
template tessivo::Result<std::string> EncodeJson(const StsOptions&);
template tessivo::Result<std::string> EncodeJson(const RouterConfigRequest&);
template tessivo::Result<std::string> EncodeJson(const RouterConfig&);
template tessivo::Result<std::string> EncodeJson(const std::vector<RouterConfig>&);
template tessivo::Result<std::string> EncodeJson(const Error&);
template tessivo::Result<std::string> EncodeJson(const Equals&);

// A type used only as a field needs no line of its own, since Read handles it while its parent is
// decoded.
template tessivo::Result<DataPolicy> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<SttOptions> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<TtsOptions> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<LlmOptions> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<SearchOptions> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<StsOptions> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<RouterConfigRequest> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<RouterConfig> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<std::vector<RouterConfig>> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<Error> DecodeJson(std::string_view, DecodeOptions);
template tessivo::Result<Equals> DecodeJson(std::string_view, DecodeOptions);

}  // namespace acceleration
