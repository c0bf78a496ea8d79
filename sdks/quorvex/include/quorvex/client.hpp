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

/// A Client owns the library's runtime: one event loop and the one thread that runs it, started
/// when the first socket opens. Copies of a Client share it, and so does every Router it makes
/// and every socket or Transcriber opened from those; the last of them to go stops the loop and
/// joins its thread, so the Client may be destroyed before what it made. Besides this loop, the
/// library's threads are each Transcriber's reader, and the loop of any Router built by hand or
/// socket made by NewSocket (each such socket has a runtime of its own).
///
/// All calls may be made from any thread, at once. SyncRouters and DefineRouter block on REST
/// requests to the router, bounded by the context and the HTTP client's time-out; Router and
/// backend do not block. Destroying a Client does not block unless it holds the last reference to
/// a runtime whose thread has started, and then only until that thread is joined (a moment: every
/// socket is closed by then).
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
