/*
 * Holds one JSON object as a map from key to entry, where an entry is raw JSON text, a nested
 * frame, or a record with a function that encodes it later. Parse fills the map from text, the Set
 * overloads and Merge change it, and Encode writes it out through AppendTo. Copies of a frame
 * share one map, so a change made through one copy shows in the others.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "quorvex/socket.hpp"

namespace quorvex {
namespace {

using acceleration::RawJson;

// Text that is known to be one JSON value.
RawJson Known(std::string_view json) { return *RawJson::Parse(json); }

// The JSON string a raw value holds, or none when it holds something else.
std::optional<std::string> StringOf(const RawJson& raw) {
  const std::string& text = raw.Text();
  // The first character settles the type, which spares a parse for numbers, objects and the like.
  if (text.empty() || text.front() != '"') return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The library's message without its "[json.exception.parse_error.101] " tag.
std::string Plain(const nlohmann::json::exception& e) {
  std::string_view message = e.what();
  if (message.starts_with('[')) {
    if (const auto end = message.find("] "); end != std::string_view::npos) {
      message.remove_prefix(end + 2);
    }
  }
  return "json: " + std::string(message);
}

}  // namespace

// The map is made here, not on the first Set, so that a copy made before the first entry shares
// the entries all the same.
Frame::Frame() : entries_(std::make_shared<Entries>()) {}

tessivo::Result<Frame> Frame::Parse(std::string_view text) {
  // Too deep a frame is refused before the library's recursive steps; lone surrogates read as
  // U+FFFD.
  auto prepared = acceleration::PrepareJsonText(text);
  if (!prepared) return tessivo::Fail(prepared.error());
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*prepared);
  } catch (const nlohmann::json::exception& e) {
    return tessivo::Fail(Plain(e));
  }
  Frame frame;
  // A JSON null reads as an empty frame, not as an error.
  if (value.is_null()) return frame;
  if (!value.is_object()) {
    return tessivo::Fail(std::string("json: cannot read a ") + value.type_name() +
                         " as a frame, which is an object");
  }
  auto& entries = frame.Mutable();
  try {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Each member is written out again by the library, so what is stored is its compact form:
      // 1.50 arrives as 1.5. dump throws on text that is not UTF-8, hence the second try block.
      auto raw = RawJson::Parse(it.value().dump());
      if (!raw) return tessivo::Fail(raw.error());
      entries.insert_or_assign(it.key(), Entry{std::move(*raw)});
    }
  } catch (const nlohmann::json::exception& e) {
    return tessivo::Fail(Plain(e));
  }
  return frame;
}

// Null for an absent key and for a frame that was moved from. The pointer reaches into the shared
// map, so use it before anything changes that map.
const Frame::Entry* Frame::Find(std::string_view key) const {
  if (!entries_) return nullptr;
  const auto it = entries_->find(key);
  return it == entries_->end() ? nullptr : &it->second;
}

// Every write goes through here and there is no copy on write. After a move, the frame gets a
// fresh map that it shares with no earlier copy.
Frame::Entries& Frame::Mutable() {
  if (!entries_) entries_ = std::make_shared<Entries>();  // a frame moved from
  return *entries_;
}

// An absent key and a value that is not a string both give "", the same as an empty string; Has
// tells a missing key apart.
std::string Frame::String(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return {};
  const auto* raw = std::get_if<RawJson>(&entry->value);
  if (raw == nullptr) return {};
  return StringOf(*raw).value_or(std::string());
}

bool Frame::Bool(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return false;
  const auto* raw = std::get_if<RawJson>(&entry->value);
  // Compares the JSON text itself, so the string "true", whose text includes its quotes, reads as
  // false.
  return raw != nullptr && raw->Text() == "true";
}

// A nested frame is encoded on each call. None also comes back for a held record or a nested frame
// that fails to encode, although Has is true for both.
std::optional<RawJson> Frame::Raw(std::string_view key) const {
  const Entry* entry = Find(key);
  if (entry == nullptr) return std::nullopt;
  if (const auto* raw = std::get_if<RawJson>(&entry->value)) return *raw;
  if (const auto* frame = std::get_if<Frame>(&entry->value)) {
    auto text = frame->Encode();
    if (text) return RawJson::Parse(*text).value_or(RawJson());
  }
  return std::nullopt;
}

bool Frame::Has(std::string_view key) const { return Find(key) != nullptr; }

std::vector<std::string> Frame::Keys() const {
  std::vector<std::string> keys;
  if (!entries_) return keys;
  keys.reserve(entries_->size());
  // Walks the map as AppendTo does, so the keys come in the order in which they are encoded.
  for (const auto& [key, entry] : *entries_) keys.push_back(key);
  return keys;
}

void Frame::Set(std::string key, RawJson value) {
  Mutable().insert_or_assign(std::move(key), Entry{std::move(value)});
}

void Frame::Set(std::string key, std::string_view text) {
  Set(std::move(key), Known(acceleration::EncodeJsonString(text)));
}

void Frame::Set(std::string key, bool value) {
  Set(std::move(key), Known(value ? "true" : "false"));
}

void Frame::Set(std::string key, double value) {
  char buf[64];
  // Writes the shortest text that reads back as the same double: 0.1 gives "0.1" and 2.0 gives
  // "2".
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  auto raw = ec == std::errc() ? RawJson::Parse(std::string_view(buf, end)) : tessivo::Fail("");
  // NaN and the infinities have no JSON form; they are written as null.
  Set(std::move(key), raw ? *raw : RawJson());
}

// An empty map still sets the key, to {}.
void Frame::Set(std::string key, const std::map<std::string, std::string>& texts) {
  Frame object;
  for (const auto& [name, text] : texts) object.Set(name, std::string_view(text));
  Set(std::move(key), std::move(object));
}

// The nested frame keeps its shared map, so later changes through a copy the caller holds show up
// inside this frame.
void Frame::Set(std::string key, Frame value) {
  Mutable().insert_or_assign(std::move(key), Entry{std::move(value)});
}

// The encoder runs at each Encode, not here, so its failure surfaces only then. It must match the
// type inside `record`.
void Frame::SetRecord(std::string key, std::any record,
                      tessivo::Result<std::string> (*encode)(const std::any&)) {
  Mutable().insert_or_assign(std::move(key), Entry{Held{std::move(record), encode}});
}

void Frame::Merge(const Frame& other) {
  // Merging a frame with its own copy changes nothing, and going on would write to the map being
  // walked.
  if (!other.entries_ || other.entries_ == entries_) return;
  auto& entries = Mutable();
  // On a key that both hold, the other frame's entry wins.
  for (const auto& [key, entry] : *other.entries_) entries.insert_or_assign(key, entry);
}

// Writes straight into `out`, nested frames included, so after a failure `out` ends in partial
// text. A frame without a map gives {}.
tessivo::Status Frame::AppendTo(std::string& out) const {
  out += '{';
  bool first = true;
  if (entries_) {
    for (const auto& [key, entry] : *entries_) {
      if (!first) out += ',';
      first = false;
      out += acceleration::EncodeJsonString(key);
      out += ':';
      if (const auto* raw = std::get_if<RawJson>(&entry.value)) {
        out += raw->Text();
      } else if (const auto* frame = std::get_if<Frame>(&entry.value)) {
        if (auto st = frame->AppendTo(out); !st) return st;
      } else {
        const auto& held = std::get<Held>(entry.value);
        auto text = held.encode(held.value);
        if (!text) return tessivo::Fail(text.error());
        // Goes in as it is, so the encoder has to return exactly one JSON value.
        out += *text;
      }
    }
  }
  out += '}';
  return {};
}

tessivo::Result<std::string> Frame::Encode() const {
  std::string out;
  // The partial text of a failed run is dropped with the local string.
  if (auto st = AppendTo(out); !st) return tessivo::Fail(st.error());
  return out;
}

}  // namespace quorvex
