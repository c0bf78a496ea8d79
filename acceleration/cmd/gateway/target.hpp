// The request target as the client sent it, split into the parts the pipeline needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gateway {

struct Target {
  std::string path;   // percent-encoded, as sent
  std::string query;  // raw, without "?"
  bool health = false;
};

// Splits a request target (origin form, absolute form or "*") into its path and raw query;
// nullopt when the path is malformed or has a "." or ".." segment, plain or percent-encoded. Only
// the path must be well formed: the query is cleaned later, pair by pair.
std::optional<Target> ParseTarget(std::string_view raw);

}  // namespace gateway
