/*
 * Runs SQL for tests through libpq, opening a new connection for each call, and gives each
 * PgSchema object a schema that lives as long as it does. The constructor creates the schema and
 * fills it through a DSN that selects it; the destructor drops it with its contents. Connection
 * and query errors become test failures and not exceptions, so the caller goes on with an empty
 * result.
 */
#include "testing/pg.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <random>

#include "schema_sql.hpp"

namespace tessivo::test {
namespace {

std::vector<std::string> Run(const std::string& dsn, const std::string& sql,
                             const std::vector<std::string>& params) {
  PGconn* pg = PQconnectdb(dsn.c_str());
  std::vector<std::string> out;
  if (PQstatus(pg) != CONNECTION_OK) {
    ADD_FAILURE() << "connect " << dsn << ": " << PQerrorMessage(pg);
    PQfinish(pg);
    return out;
  }
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // PQexec takes several statements in one string, as a schema script may need; PQexecParams
  // accepts just one.
  PGresult* r = params.empty() ? PQexec(pg, sql.c_str())
                               : PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()),
                                              nullptr, values.data(), nullptr, nullptr, 0);
  const auto status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) {
      out.emplace_back(PQgetisnull(r, i, 0) ? "<null>" : PQgetvalue(r, i, 0));
    }
  }
  PQclear(r);
  PQfinish(pg);
  return out;
}

}  // namespace

std::string ByteaLiteral(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\\x";
  // unsigned char keeps the shift and the index non-negative: byte 0xe9 gives 14 and 9, so e9.
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string TestClusterDSN() {
  const char* dsn = std::getenv("TESSIVO_TEST_PG_DSN");
  return dsn ? dsn : "";
}

PgSchema::PgSchema() : base_dsn_(TestClusterDSN()) {
  if (base_dsn_.empty()) {
    ADD_FAILURE() << "TESSIVO_TEST_PG_DSN is not set: run the tests with scripts/test";
    return;
  }
  std::random_device rd;
  name_ = "t_" + std::to_string(rd()) + std::to_string(rd());
  dsn_ = base_dsn_ + " options='-c search_path=" + name_ + "'";
  Run(base_dsn_, "CREATE SCHEMA " + name_, {});
  Run(dsn_, kSchemaSQL, {});
}

PgSchema::~PgSchema() {
  // name_ is empty when no cluster was set, and then there is nothing to drop.
  if (!name_.empty()) Run(base_dsn_, "DROP SCHEMA " + name_ + " CASCADE", {});
}

std::vector<std::string> PgSchema::Query(const std::string& sql,
                                         const std::vector<std::string>& params) {
  return Run(dsn_, sql, params);
}

}  // namespace tessivo::test
