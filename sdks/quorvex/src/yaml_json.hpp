// YAML documents as untyped data, in JSON: plain scalars typed the YAML 1.2 way (null, true and
// false, integers, floats, else text), quoted scalars always text.
#pragma once

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include <cstddef>

#include "tessivo/error.hpp"

namespace quorvex::detail {

// Most values one document may stand for, counting every use of an alias anew.
inline constexpr std::size_t kMaxYAMLValues = 10'000;
// Deepest nesting of one document; an alias inside the node it names would nest forever.
inline constexpr std::size_t kMaxYAMLDepth = 500;

// The node as JSON (objects keep their keys in document order). Fails for a mapping key that is
// not text, for a value JSON cannot hold (an infinity, NaN, bytes that are not UTF-8), and for a
// document of more than kMaxYAMLValues values or kMaxYAMLDepth levels.
tessivo::Result<nlohmann::ordered_json> YAMLToJSON(const YAML::Node& node);

}  // namespace quorvex::detail
