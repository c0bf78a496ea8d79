// YAML documents as untyped data, in JSON: plain scalars typed the YAML 1.2 way (null, true and
// false, integers, floats, else text), quoted scalars always text.
#pragma once

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "tessivo/error.hpp"

namespace quorvex::detail {

// The node as JSON (objects keep their keys in document order). Fails for a mapping key that is
// not text and for a value JSON cannot hold (an infinity, NaN).
tessivo::Result<nlohmann::ordered_json> YAMLToJSON(const YAML::Node& node);

}  // namespace quorvex::detail
