// The query as it comes in a request target: parsing drops what it cannot read, and the
// canonical re-encoding must read back as the same pairs, sorted by key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessivo/query.hpp"

using namespace tessivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const QueryValues values = ParseQuery(raw);
  const std::string encoded = EncodeQuery(values);
  if (QueryNeedsCleaning(encoded)) std::abort();

  QueryValues sorted = values;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ParseQuery(encoded) != sorted) std::abort();
  if (EncodeQuery(ParseQuery(encoded)) != encoded) std::abort();

  const auto unescaped = QueryUnescape(raw);
  if (unescaped && QueryUnescape(QueryEscape(*unescaped)) != unescaped) std::abort();
  if (!unescaped && !QueryNeedsCleaning(raw)) {
    // A bad escape is the only way to fail, and the cleaning check sees every bad escape.
    std::abort();
  }
  if (const auto first = QueryFirst(values, "api_key");
      first.has_value() != QueryHas(values, "api_key")) {
    std::abort();
  }
  return 0;
}
