// A private PostgreSQL schema per test on the cluster that the test command starts
// (TESSIVO_TEST_PG_DSN), so that tests running side by side never see each other's rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivo::test {

class PgSchema {
 public:
  // Creates a fresh schema with the key store's tables. Fails the test when no cluster is set.
  PgSchema();
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  // A DSN whose search_path is the private schema.
  const std::string& DSN() const { return dsn_; }
  const std::string& Name() const { return name_; }

  // Runs SQL (parameters as text) and returns the first column of each row. Fails the test on
  // error.
  std::vector<std::string> Query(const std::string& sql,
                                 const std::vector<std::string>& params = {});

 private:
  std::string base_dsn_, name_, dsn_;
};

// Bytes as PostgreSQL's hex bytea input ("\\x..."), to bind as a text parameter.
std::string ByteaLiteral(std::string_view bytes);

// The base DSN of the test cluster, or "" when none runs.
std::string TestClusterDSN();

}  // namespace tessivo::test
