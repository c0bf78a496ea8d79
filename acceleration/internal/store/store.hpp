// The key store: PostgreSQL through libpq's non-blocking interface, driven by the caller's
// event loop, over a bounded pool of connections.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace tessivo::store {

// No live row matches the key.
extern constinit const Error ErrNoAPIKey;

// The live-key query's row.
struct APIKeyOwner {
  std::string AppID;
  std::string OrganizationID;
  std::string Sealed;
  int64_t KEKVersion = 0;
};

// A key as the operator tool lists it (no secret).
struct APIKeyInfo {
  std::string ID, AppID, OrganizationID, Name, Env, Last4, CreatedBy, CreatedAt;
  std::optional<std::string> ExpiresAt, LastUsedAt, RevokedAt;
};

// A key row to insert. `Sealed` is the sealed secret.
struct NewAPIKey {
  std::string ID, AppID, Name, Env, Sealed, Last4, CreatedBy;
  int64_t KEKVersion = 1;
  std::optional<std::string> ExpiresAt;  // RFC 3339
};

struct Options {
  // Most connections open at once. The gateway's statements share one pipelined connection
  // per event loop (at most this many); the others take a connection each from the rest, waiting
  // for one to come free (at least one, so a bound of 1 may open 2).
  size_t max_conns = 16;
  // Pipelined connections for the hot statements, one per event loop that runs them (at most
  // max_conns); 0: one per core.
  size_t pipes = 0;
};

class Pool;
class Pipes;

// The store's connections at one moment, for metrics.
struct ConnectionStats {
  size_t max = 0;         // the bound on connections open at once
  size_t open = 0;        // open now (connecting, idle or in use)
  size_t in_use = 0;      // lent to a statement, or pipelined (a pipelined one serves while open)
  uint64_t waits = 0;     // statements that waited for a pooled connection to come free
  uint64_t failures = 0;  // statements that failed after their retries
};

// The statements of the gateway (LiveAPIKey, TouchAPIKey: hot, pipelined, one connection per
// event loop) and of the operator tool (the rest: one at a time on pooled connections), over
// connections opened on first use and owned by the store's pool and pipes.
//
// Belongs to no event loop: any loop's coroutines may call it at once, and each statement runs
// on the caller's loop (the pipelined connection's reader on the loop bound to it). The
// statements wait under their context's deadline but never block a thread; Open, Close,
// BindLoop and OpenConnections do not wait.
class Store {
 public:
  // Checks the DSN; connects lazily, on first use.
  static Result<std::shared_ptr<Store>> Open(const std::string& dsn, Options options = {});
  ~Store();

  // Closes the idle connections; connections in use close when they come back.
  Status Close();

  boost::asio::awaitable<Result<APIKeyOwner>> LiveAPIKey(Context ctx, std::string key);
  // Records a use of `key` unless one was recorded less than `interval` ago.
  boost::asio::awaitable<Status> TouchAPIKey(Context ctx, std::string key,
                                             std::chrono::microseconds interval);
  boost::asio::awaitable<Status> Ping(Context ctx);
  // Creates the tables and indexes if missing.
  boost::asio::awaitable<Status> Migrate(Context ctx);

  // Operator side.
  boost::asio::awaitable<Status> EnsureApp(Context ctx, std::string app_id,
                                           std::string organization_id);
  boost::asio::awaitable<Status> InsertAPIKey(Context ctx, NewAPIKey key);
  // True when a live key was revoked; false when there was none to revoke.
  boost::asio::awaitable<Result<bool>> RevokeAPIKey(Context ctx, std::string key,
                                                    std::string revoked_by);
  boost::asio::awaitable<Result<std::vector<APIKeyInfo>>> ListAPIKeys(Context ctx,
                                                                      std::string app_id);

  // The gateway's statements from coroutines on `loop` share pipelined connection `index`
  // (modulo the number of them) from now on: whoever owns the event loops binds each once,
  // before it serves, so that each pipelined connection belongs to one loop. Statements from a
  // loop never bound share the first one.
  void BindLoop(boost::asio::execution_context& loop, size_t index);

  // Connections open now (idle and in use), for tests and diagnostics.
  size_t OpenConnections() const;
  // The connections' numbers now, for metrics. Does not wait.
  ConnectionStats Connections() const;

 private:
  Store(std::shared_ptr<Pool> pool, std::shared_ptr<Pipes> pipes, size_t max_conns)
      : pool_(std::move(pool)), pipes_(std::move(pipes)), max_conns_(max_conns) {}
  std::shared_ptr<Pool> pool_;    // one statement per connection at a time
  std::shared_ptr<Pipes> pipes_;  // the gateway's two statements, pipelined
  size_t max_conns_;
};

}  // namespace tessivo::store
