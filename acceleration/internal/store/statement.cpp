/*
 * Turns a statement and its parameters into the libpq call that sends it, and decides whether a
 * failed attempt goes again.
 */
#include "statement.hpp"

#include <memory>

namespace tessivo::store {

Send SendOf(const Statement& s, Params params) {
  if (s.script) return [sql = s.sql](PGconn* pg) { return PQsendQuery(pg, sql); };
  // Shared: the send goes again when the statement is retried, and is copied with its batch.
  auto p = std::make_shared<const Params>(std::move(params));
  return [&s, p](PGconn* pg) {
    std::vector<const char*> v;
    std::vector<int> lengths, formats;
    for (size_t i = 0; i < p->values.size(); ++i) {
      const auto& value = p->values[i];
      v.push_back(value ? value->c_str() : nullptr);
      lengths.push_back(value ? static_cast<int>(value->size()) : 0);
      // With binary_params 1u << 4 only parameter 4 gets format 1; the i < 32 test keeps the shift
      // within the mask's width.
      formats.push_back(i < 32 && (s.binary_params >> i & 1u) ? 1 : 0);
    }
    const int n = static_cast<int>(p->values.size());
    return s.Hot() ? PQsendQueryPrepared(pg, s.name, n, v.data(), lengths.data(), formats.data(), 1)
                   : PQsendQueryParams(pg, s.sql, n, nullptr, v.data(), lengths.data(),
                                       formats.data(), 0);
  };
}

bool TryAgain(Kind kind, const Attempt& attempt, const Context& ctx, size_t pool_max) {
  if (!attempt.broken || !attempt.reused || ctx.Done()) return false;
  // With a pool of 8, attempts 0 to 8 may be followed by another, ten tries in all; a hot
  // statement stops after attempt 1.
  const size_t retries = kind == Kind::kOperator ? pool_max + 1 : 1;
  return attempt.number < retries;
}

}  // namespace tessivo::store
