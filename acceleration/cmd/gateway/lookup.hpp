// The key lookup the keyed authenticator consults on every request.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>

#include "acceleration/internal/auth/auth.hpp"
#include "acceleration/internal/store/store.hpp"
#include "metrics.hpp"
#include "tessivo/log.hpp"

namespace gateway {

// How often at most a key's last use is recorded.
inline constexpr std::chrono::minutes lastUsedInterval{1};

struct KeyLookup {
  tessivo::auth::Lookup lookup;
  std::function<tessivo::Status()> closeStore;
  // Gives the event loop numbered `index` its own connection for the lookup's statements, before
  // the loop serves (from the server's HandlerFactory).
  std::function<void(boost::asio::io_context& loop, size_t index)> bindLoop;
  // The store's connections now, for metrics; safe from any thread, does not wait.
  std::function<StoreStats()> connections;
};

// Checks the DSN (first) and the key-encryption key as LoadConfig does, opens the key store
// with `options` (the bound on its connections, its pipelined ones) and returns the lookup over
// it with the function that closes the store.
tessivo::Result<KeyLookup> newLookup(const std::string& dsn, const std::string& kek,
                                   std::shared_ptr<tessivo::log::Logger> logger,
                                   tessivo::store::Options options = {});

}  // namespace gateway
