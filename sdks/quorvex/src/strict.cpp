/*
 * Walks an input document and the re-encoding of its decoded form side by side, and stops at the
 * first input key without a counterpart. Where the two sides differ in kind, or arrays in length,
 * that branch counts as known and is not descended into.
 */
#include "strict.hpp"

#include <algorithm>
#include <cctype>

namespace quorvex::detail {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

tessivo::Status everyKeyKnown(const nlohmann::ordered_json& input, const nlohmann::ordered_json& decoded) {
  if (input.is_object() && decoded.is_object()) {
    for (const auto& [key, value] : input.items()) {
      if (value.is_null()) continue;
      auto match = decoded.find(key);
      // An exact match wins: with "ID" and "id" both in `decoded`, input "id" pairs with "id",
      // even if "ID" comes first.
      if (match == decoded.end()) {
        for (auto it = decoded.begin(); it != decoded.end(); ++it) {
          if (EqualFold(it.key(), key)) {
            match = it;
            break;
          }
        }
      }
      if (match == decoded.end()) return tessivo::Fail("json: unknown field " + nlohmann::json(key).dump());
      if (auto st = everyKeyKnown(value, *match); !st) return st;
    }
  } else if (input.is_array() && decoded.is_array() && input.size() == decoded.size()) {
    for (size_t i = 0; i < input.size(); ++i) {
      if (auto st = everyKeyKnown(input[i], decoded[i]); !st) return st;
    }
  }
  return {};
}

}  // namespace quorvex::detail
