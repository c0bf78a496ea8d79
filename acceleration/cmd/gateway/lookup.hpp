// The key lookup the keyed authenticator consults on every request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

#include "acceleration/internal/auth/auth.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "acceleration/internal/store/store.hpp"
#include "metrics.hpp"
#include "tessivo/log.hpp"

namespace gateway {

class TroubleLog;

// How often at most a key's last use is recorded.
inline constexpr std::chrono::minutes lastUsedInterval{1};

// Looks keys up in the key store it owns, opens their secrets and records their use.
//
// Made on the main thread before the event loops run, and bound to each loop (BindLoop) as the
// loop's handler is made. lookup then runs on the event loop of the request that asks, several
// loops at once, each over its own pipelined connection: it waits for the store without
// blocking the loop. Connections may be called from any thread and does not wait. Whoever made
// the KeyLookup closes the store, once, with closeStore after the last lookup has finished (the
// gateway: after its server has stopped), and keeps the KeyLookup until then: a lookup in
// flight uses it.
class KeyLookup {
 public:
  KeyLookup(std::shared_ptr<tessivo::store::Store> store, tessivo::auth::Sealer sealer,
            std::shared_ptr<tessivo::log::Logger> logger);
  ~KeyLookup();
  KeyLookup(const KeyLookup&) = delete;
  KeyLookup& operator=(const KeyLookup&) = delete;

  // The app of `key`, with its secret opened; ErrUnauthenticated for a key that is malformed,
  // unknown, revoked, or that the store could not look up.
  boost::asio::awaitable<tessivo::Result<tessivo::auth::App>> lookup(tessivo::Context ctx,
                                                                     std::string key);
  tessivo::Status closeStore();
  // Gives the event loop numbered `index` its own connection for the lookup's statements, before
  // the loop serves (from the server's HandlerFactory).
  void BindLoop(boost::asio::io_context& loop, size_t index);
  // The store's connections now, for metrics.
  StoreStats Connections() const;

 private:
  const std::shared_ptr<tessivo::store::Store> store_;
  const tessivo::auth::Sealer sealer_;
  const std::shared_ptr<tessivo::log::Logger> logger_;
  // Lookups the store did not answer, and touches it did not record: each said in the log as
  // rarely as the other.
  const std::unique_ptr<TroubleLog> lookup_trouble_, touch_trouble_;
};

// Checks the DSN (first) and the key-encryption key as LoadConfig does, and opens the key store
// with `options` (the bound on its connections, its pipelined ones).
tessivo::Result<std::unique_ptr<KeyLookup>> newLookup(const std::string& dsn,
                                                      const std::string& kek,
                                                      std::shared_ptr<tessivo::log::Logger> logger,
                                                      tessivo::store::Options options = {});

}  // namespace gateway
