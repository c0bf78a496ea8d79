// The steps of configuration sync, each a function of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acceleration/client.hpp"
#include "quorvex/routerconfig.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace quorvex::detail {

// The API's request for the wanted state: the name trimmed of white space, the options as they
// are, no "sts".
acceleration::RouterConfigRequest ConfigRequest(const RouterOptions& options);

// One configuration file as the wanted state, strictly: a key the records do not know, at any
// level, or a value of the wrong YAML type fails. Without a name, it is named after the file.
tessivo::Result<RouterOptions> readRouterConfig(const std::string& path);

// The first configuration the router lists under exactly this name, or none.
tessivo::Result<std::optional<acceleration::RouterConfig>> namedRouterConfig(
    const tessivo::Context& ctx, acceleration::ClientWithResponses& api, const std::string& name);

// Replaces `stored`, or creates the configuration when there is none.
tessivo::Result<acceleration::RouterConfig> storeRouterConfig(
    const tessivo::Context& ctx, acceleration::ClientWithResponses& api,
    const acceleration::RouterConfigRequest& request,
    const std::optional<acceleration::RouterConfig>& stored);

// The error for a router answer that carries no configuration: the first error body present,
// else the status line.
tessivo::Error refusal(std::string_view status,
                       const std::vector<const std::optional<acceleration::Error>*>& bodies);

}  // namespace quorvex::detail
