/// @file
/// The library's handle: a resolved backend and what can be done with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acceleration/models.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/export.hpp"
#include "quorvex/router.hpp"
#include "quorvex/routerconfig.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace quorvex {

/// A Client shares the library's runtime: one event loop per CPU the process may use, one thread
/// each, started when the first socket opens, and shared by every Client, Router and socket of the
/// process. Copies of a Client hold it, and so does every Router it makes and every socket or
/// Transcriber opened from those; the last holder in the process to go stops the loops and joins
/// their threads, so the Client may be destroyed before what it made. The library holds no other
/// thread (a name lookup runs on a short-lived thread of its own): no thread per session.
///
/// All calls may be made from any thread, at once. SyncRouters and DefineRouter block on REST
/// requests to the router, bounded by the context and the HTTP client's time-out; Router and
/// backend do not block. Destroying a Client does not block unless it holds the last reference to
/// the runtime whose threads have started, and then only until those threads are joined (a moment:
/// every socket is closed by then).
class QUORVEX_EXPORT Client {
 public:
  /// Makes the router hold the configurations of the .yaml and .yml files of `dir`, creating
  /// each or replacing the one of the same name, in file order; the router's records of them.
  /// Stops at the first failure, with no list.
  tessivo::Result<std::vector<acceleration::RouterConfig>> SyncRouters(
      const tessivo::Context& ctx, const std::string& dir) const;

  /// Creates or replaces the configuration the options name; the router's record of it.
  tessivo::Result<acceleration::RouterConfig> DefineRouter(const tessivo::Context& ctx,
                                                           const RouterOptions& options) const;

  /// A router working under the configuration `config`, on this client's backend. Nothing is
  /// checked or sent.
  quorvex::Router Router(const std::string& config) const;

  /// The resolved backend the client works with.
  const Backend& backend() const { return backend_; }

 private:
  friend tessivo::Result<Client> NewClient(const Backend& backend);
  Client(Backend b, std::shared_ptr<detail::Runtime> runtime)
      : backend_(std::move(b)), runtime_(std::move(runtime)) {}
  Backend backend_;  ///< resolved
  std::shared_ptr<detail::Runtime> runtime_;
};

/// A handle on the backend, resolved; the resolution's error unchanged. Does not block (no thread
/// is started yet); any thread.
QUORVEX_EXPORT tessivo::Result<Client> NewClient(const Backend& backend);

}  // namespace quorvex
