// Strict decoding on top of a lenient decoder: every key of the input must come back when the
// decoded value is encoded again, so a key the records do not know is caught at any depth.
#pragma once

#include <nlohmann/json.hpp>

#include "tessivo/error.hpp"

namespace quorvex::detail {

// Fails with `unknown field "KEY"` for the first key of `input` (null values aside) that has no
// counterpart in `decoded`, matched exactly or else without regard to letter case.
tessivo::Status everyKeyKnown(const nlohmann::ordered_json& input, const nlohmann::ordered_json& decoded);

}  // namespace quorvex::detail
