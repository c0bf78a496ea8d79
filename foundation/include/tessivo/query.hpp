// The form-urlencoded query: parsing that drops what it cannot read, and the canonical
// re-encoding (pairs sorted by key, space as "+", only A-Za-z0-9-_.~ left bare).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo {

// Query pairs in the order they appeared.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Splits on "&" only. Empty segments are skipped; a pair holding ";" or a bad "%" escape in
// its key or value is dropped. A key given without "=" has an empty value.
QueryValues ParseQuery(std::string_view raw);

// Pairs sorted by key in byte order (values of one key keep their order), joined by "&".
std::string EncodeQuery(QueryValues values);

// The first value of `key`, if the key is present at all.
std::optional<std::string> QueryFirst(const QueryValues& values, std::string_view key);

bool QueryHas(const QueryValues& values, std::string_view key);

// True when the raw query has a ";" or a "%" not followed by two hex digits.
bool QueryNeedsCleaning(std::string_view raw);

std::string QueryEscape(std::string_view s);
// Decodes %XX and "+" as a space; nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace tessivo
