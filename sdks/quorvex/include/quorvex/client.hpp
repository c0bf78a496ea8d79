// The library's handle: a resolved backend and what can be done with it.
#pragma once

#include <string>
#include <vector>

#include "acceleration/models.hpp"
#include "quorvex/backend.hpp"
#include "quorvex/router.hpp"
#include "quorvex/routerconfig.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace quorvex {

class Client {
 public:
  // Makes the router hold the configurations of the .yaml and .yml files of `dir`, creating
  // each or replacing the one of the same name, in file order; the router's records of them.
  // Stops at the first failure, with no list.
  tessivo::Result<std::vector<acceleration::RouterConfig>> SyncRouters(const tessivo::Context& ctx,
                                                                       const std::string& dir) const;

  // Creates or replaces the configuration the options name; the router's record of it.
  tessivo::Result<acceleration::RouterConfig> DefineRouter(const tessivo::Context& ctx,
                                                           const RouterOptions& options) const;

  // A router working under the configuration `config`, on this client's backend. Nothing is
  // checked or sent.
  quorvex::Router Router(const std::string& config) const;

  const Backend& backend() const { return backend_; }

 private:
  friend tessivo::Result<Client> NewClient(const Backend& backend);
  explicit Client(Backend b) : backend_(std::move(b)) {}
  Backend backend_;  // resolved
};

// A handle on the backend, resolved; the resolution's error unchanged.
tessivo::Result<Client> NewClient(const Backend& backend);

}  // namespace quorvex
