// The Client: how it is made, and what it does with its backend. Configuration sync is made of
// the steps in routerconfig.hpp; the routers it makes share its runtime.
#include "quorvex/client.hpp"

#include "files.hpp"
#include "routerconfig.hpp"
#include "runtime.hpp"
#include "tessivo/text.hpp"

namespace quorvex {

using tessivo::Fail;

tessivo::Result<Client> NewClient(const Backend& backend) {
  auto resolved = backend.Resolve();
  if (!resolved) return Fail(resolved.error());
  // One HTTP client for every call of this client and its copies, so that their requests share
  // kept-alive connections.
  if (!resolved->HTTPClient) resolved->HTTPClient = std::make_shared<acceleration::HttpClient>();
  return Client(std::move(*resolved), detail::Runtime::Shared());
}

tessivo::Result<acceleration::RouterConfig> Client::DefineRouter(
    const tessivo::Context& ctx, const RouterOptions& options) const {
  const std::string name(tessivo::TrimASCII(options.Name));
  if (name.empty()) return Fail("quorvex: a router config needs a name");
  auto api = backend_.Client();
  if (!api) return Fail(api.error());
  auto stored = detail::namedRouterConfig(ctx, **api, name);
  if (!stored) return Fail(stored.error());
  return detail::storeRouterConfig(ctx, **api, detail::ConfigRequest(options), *stored);
}

tessivo::Result<std::vector<acceleration::RouterConfig>> Client::SyncRouters(
    const tessivo::Context& ctx, const std::string& dir) const {
  auto paths = detail::routerConfigFiles(dir);
  if (!paths) return Fail(paths.error());
  if (paths->empty()) return Fail("quorvex: " + dir + " holds no .yaml router configs");
  std::vector<acceleration::RouterConfig> stored;
  for (const auto& path : *paths) {
    auto options = detail::readRouterConfig(path);
    if (!options) return Fail(options.error());
    auto config = DefineRouter(ctx, *options);
    if (!config) return Fail(config.error());
    stored.push_back(std::move(*config));
  }
  return stored;
}

Router Client::Router(const std::string& config) const {
  quorvex::Router router;
  router.Config = config;
  router.Backend = backend_;
  router.runtime_ = runtime_;
  return router;
}

}  // namespace quorvex
