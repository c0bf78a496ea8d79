/*
 * Turns a router configuration file into a wanted state and stores that state through the router's
 * API. A file is read to JSON, decoded strictly into RouterOptions and reshaped into a request; a
 * lookup by name then yields the stored configuration or none, and that result decides whether the
 * store step updates or creates. The functions keep no state between calls, so the caller carries
 * each result to the next step. Failures come back as errors, with refused API answers all worded
 * by one helper.
 */
#include "routerconfig.hpp"

#include <algorithm>
#include <cctype>

#include "acceleration/json.hpp"
#include "files.hpp"
#include "tessivo/text.hpp"

namespace quorvex {
namespace {

using tessivo::Error;
using tessivo::Fail;
using json = nlohmann::ordered_json;

// One option record of the file, strictly decoded.
template <class T>
tessivo::Status DecodeOption(const json& value, std::optional<T>& field) {
  // A null value counts as an absent key: the field keeps what it had and nothing fails.
  if (value.is_null()) return {};
  // The value is written back to text because the decoder starts from text; the flag carries the
  // refusal of unknown keys down into the record.
  auto decoded = acceleration::DecodeJson<T>(value.dump(), {.disallow_unknown_fields = true});
  if (!decoded) return Fail(decoded.error());
  field = std::move(*decoded);
  return {};
}

// The file's top level: exactly the keys of RouterOptions, matched exactly or else without
// regard to case.
tessivo::Result<RouterOptions> DecodeRouterOptions(const json& doc) {
  if (!doc.is_object()) {
    return Fail("json: cannot decode " + std::string(doc.type_name()) + " into the router options");
  }
  static constexpr std::string_view kKeys[] = {"name", "stt", "tts", "llm", "search"};
  RouterOptions o;
  for (const auto& [key, value] : doc.items()) {
    // A key "STT" misses the exact search and is found by the second one as "stt". If a file holds
    // both spellings, the later non-null value wins.
    auto known = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (known == std::end(kKeys)) {
      known = std::find_if(std::begin(kKeys), std::end(kKeys),
                           [&](std::string_view k) { return tessivo::EqualFoldASCII(k, key); });
    }
    if (known == std::end(kKeys)) return Fail("json: unknown field " + json(key).dump());
    tessivo::Status st;
    if (*known == "name") {
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return Fail("json: cannot decode " + std::string(value.type_name()) +
                    " into the text field \"name\"");
      }
      o.Name = value.get<std::string>();
    } else if (*known == "stt") {
      st = DecodeOption(value, o.STT);
    } else if (*known == "tts") {
      st = DecodeOption(value, o.TTS);
    } else if (*known == "llm") {
      st = DecodeOption(value, o.LLM);
    } else {
      // Only "search" can reach this branch, since unknown keys have already returned. A key added
      // to kKeys needs a branch of its own above, or it would be decoded into Search.
      st = DecodeOption(value, o.Search);
    }
    // The error carries the spelling from kKeys, not the one in the file.
    if (!st) return Fail(Error::Wrap(std::string(*known), st.error()));
  }
  return o;
}

}  // namespace

namespace detail {

acceleration::RouterConfigRequest ConfigRequest(const RouterOptions& o) {
  acceleration::RouterConfigRequest r;
  r.Name = std::string(tessivo::TrimASCII(o.Name));
  r.Llm = o.LLM;
  r.Search = o.Search;
  r.Stt = o.STT;
  r.Tts = o.TTS;
  return r;
}

tessivo::Result<RouterOptions> readRouterConfig(const std::string& path) {
  auto doc = ReadRouterConfigJSON(path);
  if (!doc) return Fail(doc.error());
  auto options = DecodeRouterOptions(*doc);
  if (!options) return Fail(Error::Wrap("quorvex: " + path, options.error()));
  if (options->Name.empty()) options->Name = BaseNameWithoutExtension(path);
  return options;
}

tessivo::Error refusal(std::string_view status,
                       const std::vector<const std::optional<acceleration::Error>*>& bodies) {
  // The order of the list decides which body is reported; null pointers and empty bodies are
  // passed over.
  for (const auto* body : bodies) {
    if (body != nullptr && body->has_value()) return Error("quorvex: " + (*body)->Error);
  }
  return Error("quorvex: the router answered " + std::string(tessivo::TrimASCII(status)));
}

tessivo::Result<std::optional<acceleration::RouterConfig>> namedRouterConfig(
    const tessivo::Context& ctx, acceleration::ClientWithResponses& api, const std::string& name) {
  auto list = api.ListRouterConfigsWithResponse(ctx);
  if (!list) return Fail(Error::Wrap("quorvex: listing router configs", list.error()));
  if (!list->JSON200) return Fail(refusal(list->Status(), {&list->JSON400, &list->JSON401}));
  for (const auto& config : *list->JSON200) {
    if (config.Name == name) return std::optional<acceleration::RouterConfig>(config);
  }
  // Finding no match is a success with an empty optional, which storeRouterConfig takes as the
  // signal to create.
  return std::optional<acceleration::RouterConfig>();
}

tessivo::Result<acceleration::RouterConfig> storeRouterConfig(
    const tessivo::Context& ctx, acceleration::ClientWithResponses& api,
    const acceleration::RouterConfigRequest& request,
    const std::optional<acceleration::RouterConfig>& stored) {
  if (stored) {
    // The update is addressed by the stored Id, while the content comes wholly from the request.
    auto r = api.UpdateRouterConfigWithResponse(ctx, stored->Id, request);
    if (!r) return Fail(Error::Wrap("quorvex: updating router config " + stored->Id, r.error()));
    if (r->JSON200) return *r->JSON200;
    return Fail(refusal(r->Status(), {&r->JSON400, &r->JSON401, &r->JSON404}));
  }
  auto r = api.CreateRouterConfigWithResponse(ctx, request);
  if (!r) return Fail(Error::Wrap("quorvex: creating router config " + request.Name, r.error()));
  // Only a decoded 201 body counts as created; any other answer becomes a refusal.
  if (r->JSON201) return *r->JSON201;
  return Fail(refusal(r->Status(), {&r->JSON400, &r->JSON401}));
}

}  // namespace detail

}  // namespace quorvex
