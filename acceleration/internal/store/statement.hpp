// What the store sends, as data: each statement's name, kind and SQL, how its parameters go,
// and the one retry policy, chosen by the kind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"
#include "tessivo/context.hpp"

namespace tessivo::store {

enum class Kind {
  // The gateway's, on every request: prepared on each pipelined connection when it opens, sent
  // by name in a batch with other requests' statements, results in binary form.
  kHotRead,
  // Likewise, and it writes: its result stands once its batch has committed. It names the row
  // it locks (`Statement::lock_param`), and a batch's writes take their rows in that order.
  kHotWrite,
  // The operator tool's: one at a time on a pooled connection, sent with its text, results in
  // text form.
  kOperator,
};

struct Statement {
  // The prepared statement's name. Failures read "store: NAME: ...", with spaces for the
  // underscores.
  const char* name;
  Kind kind;
  const char* sql;
  int lock_param = -1;         // kHotWrite: the parameter (from 0) that names the locked row
  unsigned binary_params = 0;  // bit i set: parameter i goes in binary form
  // kOperator without parameters, sent as a simple query: the only way to send several
  // statements in one (the schema).
  bool script = false;

  bool Hot() const { return kind != Kind::kOperator; }
};

// A statement's parameters, in text form (binary where the statement says so); nullopt is NULL.
struct Params {
  std::vector<std::optional<std::string>> values;

  // Built by a plain function rather than with braces inside a coroutine: g++ 12 destroys
  // initializer-list temporaries of coroutine bodies twice.
  template <class... T>
  static Params Of(T... v) {
    Params p;
    (p.values.emplace_back(std::move(v)), ...);
    return p;
  }
};

// How libpq is handed the statement with these parameters. The send refers to `s`, which must
// outlive it (the store's statements are a static table).
Send SendOf(const Statement& s, Params params);

// The retry policy. A statement that failed because the connection it went on broke, when that
// connection had served before (it may have gone stale while idle: the server restarted, say),
// goes again on a fresh connection, unless its context is done. A hot statement went on its
// loop's one pipelined connection, which is replaced once broken: it goes once more. An
// operator statement went on a pooled connection, and each idle one may be stale: it goes as
// many times more as the pool holds connections, and once again.
struct Attempt {
  size_t number = 0;    // from 0
  bool broken = false;  // the connection broke under it
  bool reused = false;  // the connection had served before
};
bool TryAgain(Kind kind, const Attempt& attempt, const Context& ctx, size_t pool_max);

}  // namespace tessivo::store
