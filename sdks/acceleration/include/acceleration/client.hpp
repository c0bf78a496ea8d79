/// @file
/// The router configuration API client: construction, request editors, the request builders, the
/// raw operations that return the HTTP response and the parsed ones that decode it.
///
///   auto client = acceleration::NewClientWithResponses("https://router.example", {
///       acceleration::WithRequestEditorFn(addCredentials)});
///   auto list = (*client)->ListRouterConfigsWithResponse(ctx);
///   if (list && list->JSON200) { ... }
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acceleration/export.hpp"
#include "acceleration/http.hpp"
#include "acceleration/models.hpp"
#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace acceleration {

/// May change a request before it is sent; an error stops the request.
using RequestEditorFn = std::function<tessivo::Status(const tessivo::Context&, Request&)>;

class Client;

/// Configures a client under construction.
using ClientOption = std::function<tessivo::Status(Client&)>;

/// The raw operations: each sends one request and returns the HTTP response undecoded.
class ACCELERATION_EXPORT ClientInterface {
 public:
  virtual ~ClientInterface() = default;

  /// GET v1/router/configs.
  virtual tessivo::Result<Response> ListRouterConfigs(
      const tessivo::Context& ctx, const std::vector<RequestEditorFn>& reqEditors = {}) = 0;
  /// POST v1/router/configs.
  virtual tessivo::Result<Response> CreateRouterConfig(
      const tessivo::Context& ctx, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) = 0;
  /// PUT v1/router/configs/{id}.
  virtual tessivo::Result<Response> UpdateRouterConfig(
      const tessivo::Context& ctx, std::string_view id, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) = 0;
};

/// Fields are set while options run and only read afterwards, so one client may serve several
/// threads at once as far as its doer and editors allow.
class ACCELERATION_EXPORT Client : public ClientInterface {
 public:
  std::string Server;  ///< the base URL; NewClient makes it end with "/"
  std::shared_ptr<HttpRequestDoer> Client;
  std::vector<RequestEditorFn> RequestEditors;  ///< applied to every request, in order

  tessivo::Result<Response> ListRouterConfigs(
      const tessivo::Context& ctx, const std::vector<RequestEditorFn>& reqEditors = {}) override;
  tessivo::Result<Response> CreateRouterConfig(
      const tessivo::Context& ctx, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) override;
  tessivo::Result<Response> UpdateRouterConfig(
      const tessivo::Context& ctx, std::string_view id, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) override;

 private:
  tessivo::Result<Response> Send(const tessivo::Context& ctx, tessivo::Result<Request> req,
                                 const std::vector<RequestEditorFn>& reqEditors);
};

/// Sets the doer that sends the client's requests.
ACCELERATION_EXPORT ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
/// Appends an editor to the client's RequestEditors.
ACCELERATION_EXPORT ClientOption WithRequestEditorFn(RequestEditorFn editor);

/// Applies the options in order (the first that fails is returned and the rest not applied),
/// appends "/" to the server unless it ends with one, and uses a default HttpClient unless an
/// option set a doer.
ACCELERATION_EXPORT tessivo::Result<std::shared_ptr<Client>> NewClient(
    std::string server, std::vector<ClientOption> options = {});

/// Request builders: a ready request that carries no context yet. The server is used as given
/// (NewClient is what adds the trailing "/"); the operation path is resolved against it as a
/// relative reference, so a base path such as /edge/ is kept. The ...WithBody forms send `body`
/// as it is, under `contentType`.
///@{
ACCELERATION_EXPORT tessivo::Result<Request> NewListRouterConfigsRequest(std::string_view server);
ACCELERATION_EXPORT tessivo::Result<Request> NewCreateRouterConfigRequest(
    std::string_view server, const RouterConfigRequest& body);
ACCELERATION_EXPORT tessivo::Result<Request> NewCreateRouterConfigRequestWithBody(
    std::string_view server, std::string_view contentType, std::string body);
ACCELERATION_EXPORT tessivo::Result<Request> NewUpdateRouterConfigRequest(
    std::string_view server, std::string_view id, const RouterConfigRequest& body);
ACCELERATION_EXPORT tessivo::Result<Request> NewUpdateRouterConfigRequestWithBody(
    std::string_view server, std::string_view id, std::string_view contentType, std::string body);
///@}

/// Response records. Body is the complete response body; HTTPResponse is the response with its
/// status and headers (its own Body moved into the record's). At most one typed field is set:
/// the one of the response's status, when that status is documented for the operation and the
/// Content-Type says JSON.
struct ACCELERATION_EXPORT ListRouterConfigsResponse {
  std::string Body;                      ///< the complete body
  std::optional<Response> HTTPResponse;  ///< status and headers; none without a response
  std::optional<std::vector<RouterConfig>> JSON200;  ///< the configurations (200)
  std::optional<Error> JSON400;                      ///< a malformed request (400)
  std::optional<Error> JSON401;                      ///< missing or wrong credentials (401)
  std::optional<Error> JSON403;                      ///< not allowed (403)
  std::optional<Error> JSON500;                      ///< the router failed (500)

  /// "404 Not Found"; empty without a response.
  std::string Status() const;
  /// 0 without a response.
  int StatusCode() const;
};

/// The answer to a create request; as ListRouterConfigsResponse.
struct ACCELERATION_EXPORT CreateRouterConfigResponse {
  std::string Body;                      ///< the complete body
  std::optional<Response> HTTPResponse;  ///< status and headers; none without a response
  std::optional<RouterConfig> JSON201;   ///< the configuration as stored (201)
  std::optional<Error> JSON400;          ///< a malformed request (400)
  std::optional<Error> JSON401;          ///< missing or wrong credentials (401)
  std::optional<Error> JSON403;          ///< not allowed (403)
  std::optional<Error> JSON500;          ///< the router failed (500)

  /// "201 Created"; empty without a response.
  std::string Status() const;
  /// 0 without a response.
  int StatusCode() const;
};

/// The answer to an update request; as ListRouterConfigsResponse.
struct ACCELERATION_EXPORT UpdateRouterConfigResponse {
  std::string Body;                      ///< the complete body
  std::optional<Response> HTTPResponse;  ///< status and headers; none without a response
  std::optional<RouterConfig> JSON200;   ///< the configuration as stored (200)
  std::optional<Error> JSON400;          ///< a malformed request (400)
  std::optional<Error> JSON401;          ///< missing or wrong credentials (401)
  std::optional<Error> JSON403;          ///< not allowed (403)
  std::optional<Error> JSON404;          ///< no configuration of that id (404)
  std::optional<Error> JSON500;          ///< the router failed (500)

  /// "200 OK"; empty without a response.
  std::string Status() const;
  /// 0 without a response.
  int StatusCode() const;
};

/// Parsers: any status is a success here; only a JSON body that does not decode fails.
///@{
ACCELERATION_EXPORT tessivo::Result<ListRouterConfigsResponse> ParseListRouterConfigsResponse(
    Response rsp);
ACCELERATION_EXPORT tessivo::Result<CreateRouterConfigResponse> ParseCreateRouterConfigResponse(
    Response rsp);
ACCELERATION_EXPORT tessivo::Result<UpdateRouterConfigResponse> ParseUpdateRouterConfigResponse(
    Response rsp);
///@}

/// The parsed operations over one ClientInterface. Errors of the raw operation come back
/// unchanged.
class ACCELERATION_EXPORT ClientWithResponses {
 public:
  /// The parsed operations over `client`.
  explicit ClientWithResponses(std::shared_ptr<acceleration::ClientInterface> client)
      : ClientInterface(std::move(client)) {}

  /// The operation of ClientInterface of the same name, its response parsed. Blocks as the
  /// operation does.
  ///@{
  tessivo::Result<ListRouterConfigsResponse> ListRouterConfigsWithResponse(
      const tessivo::Context& ctx, const std::vector<RequestEditorFn>& reqEditors = {});
  tessivo::Result<CreateRouterConfigResponse> CreateRouterConfigWithResponse(
      const tessivo::Context& ctx, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {});
  tessivo::Result<UpdateRouterConfigResponse> UpdateRouterConfigWithResponse(
      const tessivo::Context& ctx, std::string_view id, const RouterConfigRequest& body,
      const std::vector<RequestEditorFn>& reqEditors = {});
  ///@}

  std::shared_ptr<acceleration::ClientInterface> ClientInterface;  ///< sends the raw operations
};

/// NewClient, wrapped; NewClient's error comes back unchanged.
ACCELERATION_EXPORT tessivo::Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options = {});

}  // namespace acceleration
