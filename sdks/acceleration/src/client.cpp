// Client construction, the raw operations, the parsers and the parsed operations.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acceleration/client.hpp"

namespace acceleration {
namespace {

using tessivo::Fail;
using tessivo::Result;
using tessivo::Status;

// Decodes the body into a new value of the field's type.
template <class T>
Status DecodeInto(const std::string& body, std::optional<T>& field) {
  auto value = DecodeJson<T>(body);
  if (!value) return Fail(value.error());
  field = std::move(*value);
  return {};
}

// Starts a record: the body moves from the response into the record.
template <class Record>
Record Begin(Response& rsp, bool& json) {
  Record r;
  r.Body = std::move(rsp.Body);
  rsp.Body.clear();
  json = rsp.Header.Get("Content-Type").find("json") != std::string::npos;
  r.HTTPResponse = std::move(rsp);
  return r;
}

std::string StatusOf(const std::optional<Response>& rsp) { return rsp ? rsp->Status : ""; }
int StatusCodeOf(const std::optional<Response>& rsp) { return rsp ? rsp->StatusCode : 0; }

}  // namespace

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](acceleration::Client& c) -> Status {
    c.Client = doer;
    return {};
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](acceleration::Client& c) -> Status {
    c.RequestEditors.push_back(editor);
    return {};
  };
}

Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options) {
  auto client = std::make_shared<Client>();
  client->Server = std::move(server);
  for (const auto& option : options) {
    if (!option) continue;
    if (auto st = option(*client); !st) return Fail(st.error());
  }
  if (!client->Server.ends_with('/')) client->Server += '/';
  if (!client->Client) client->Client = std::make_shared<HttpClient>();
  return client;
}

Result<std::shared_ptr<ClientWithResponses>> NewClientWithResponses(
    std::string server, std::vector<ClientOption> options) {
  auto client = NewClient(std::move(server), std::move(options));
  if (!client) return Fail(client.error());
  return std::make_shared<ClientWithResponses>(std::move(*client));
}

Result<Response> Client::send(const tessivo::Context& ctx, Result<Request> req,
                              const std::vector<RequestEditorFn>& reqEditors) {
  if (!req) return Fail(req.error());
  req->Context = ctx;
  const std::vector<RequestEditorFn>& own = RequestEditors;
  for (const auto* editors : {&own, &reqEditors}) {
    for (const auto& editor : *editors) {
      if (!editor) continue;
      if (auto st = editor(ctx, *req); !st) return Fail(st.error());
    }
  }
  if (!this->Client) return Fail("acceleration: the client has no HttpRequestDoer");
  return this->Client->Do(*req);
}

Result<Response> Client::ListRouterConfigs(const tessivo::Context& ctx,
                                           const std::vector<RequestEditorFn>& reqEditors) {
  return send(ctx, NewListRouterConfigsRequest(Server), reqEditors);
}

Result<Response> Client::CreateRouterConfig(const tessivo::Context& ctx,
                                            const RouterConfigRequest& body,
                                            const std::vector<RequestEditorFn>& reqEditors) {
  return send(ctx, NewCreateRouterConfigRequest(Server, body), reqEditors);
}

Result<Response> Client::UpdateRouterConfig(const tessivo::Context& ctx, std::string_view id,
                                            const RouterConfigRequest& body,
                                            const std::vector<RequestEditorFn>& reqEditors) {
  return send(ctx, NewUpdateRouterConfigRequest(Server, id, body), reqEditors);
}

Result<ListRouterConfigsResponse> ParseListRouterConfigsResponse(Response rsp) {
  bool json = false;
  const int code = rsp.StatusCode;
  auto r = Begin<ListRouterConfigsResponse>(rsp, json);
  Status st;
  if (json) {
    switch (code) {
      case 200:
        st = DecodeInto(r.Body, r.JSON200);
        break;
      case 400:
        st = DecodeInto(r.Body, r.JSON400);
        break;
      case 401:
        st = DecodeInto(r.Body, r.JSON401);
        break;
      case 403:
        st = DecodeInto(r.Body, r.JSON403);
        break;
      case 500:
        st = DecodeInto(r.Body, r.JSON500);
        break;
    }
  }
  if (!st) return Fail(st.error());
  return r;
}

Result<CreateRouterConfigResponse> ParseCreateRouterConfigResponse(Response rsp) {
  bool json = false;
  const int code = rsp.StatusCode;
  auto r = Begin<CreateRouterConfigResponse>(rsp, json);
  Status st;
  if (json) {
    switch (code) {
      case 201:
        st = DecodeInto(r.Body, r.JSON201);
        break;
      case 400:
        st = DecodeInto(r.Body, r.JSON400);
        break;
      case 401:
        st = DecodeInto(r.Body, r.JSON401);
        break;
      case 403:
        st = DecodeInto(r.Body, r.JSON403);
        break;
      case 500:
        st = DecodeInto(r.Body, r.JSON500);
        break;
    }
  }
  if (!st) return Fail(st.error());
  return r;
}

Result<UpdateRouterConfigResponse> ParseUpdateRouterConfigResponse(Response rsp) {
  bool json = false;
  const int code = rsp.StatusCode;
  auto r = Begin<UpdateRouterConfigResponse>(rsp, json);
  Status st;
  if (json) {
    switch (code) {
      case 200:
        st = DecodeInto(r.Body, r.JSON200);
        break;
      case 400:
        st = DecodeInto(r.Body, r.JSON400);
        break;
      case 401:
        st = DecodeInto(r.Body, r.JSON401);
        break;
      case 403:
        st = DecodeInto(r.Body, r.JSON403);
        break;
      case 404:
        st = DecodeInto(r.Body, r.JSON404);
        break;
      case 500:
        st = DecodeInto(r.Body, r.JSON500);
        break;
    }
  }
  if (!st) return Fail(st.error());
  return r;
}

std::string ListRouterConfigsResponse::Status() const { return StatusOf(HTTPResponse); }
int ListRouterConfigsResponse::StatusCode() const { return StatusCodeOf(HTTPResponse); }
std::string CreateRouterConfigResponse::Status() const { return StatusOf(HTTPResponse); }
int CreateRouterConfigResponse::StatusCode() const { return StatusCodeOf(HTTPResponse); }
std::string UpdateRouterConfigResponse::Status() const { return StatusOf(HTTPResponse); }
int UpdateRouterConfigResponse::StatusCode() const { return StatusCodeOf(HTTPResponse); }

Result<ListRouterConfigsResponse> ClientWithResponses::ListRouterConfigsWithResponse(
    const tessivo::Context& ctx, const std::vector<RequestEditorFn>& reqEditors) {
  auto rsp = ClientInterface->ListRouterConfigs(ctx, reqEditors);
  if (!rsp) return Fail(rsp.error());
  return ParseListRouterConfigsResponse(std::move(*rsp));
}

Result<CreateRouterConfigResponse> ClientWithResponses::CreateRouterConfigWithResponse(
    const tessivo::Context& ctx, const RouterConfigRequest& body,
    const std::vector<RequestEditorFn>& reqEditors) {
  auto rsp = ClientInterface->CreateRouterConfig(ctx, body, reqEditors);
  if (!rsp) return Fail(rsp.error());
  return ParseCreateRouterConfigResponse(std::move(*rsp));
}

Result<UpdateRouterConfigResponse> ClientWithResponses::UpdateRouterConfigWithResponse(
    const tessivo::Context& ctx, std::string_view id, const RouterConfigRequest& body,
    const std::vector<RequestEditorFn>& reqEditors) {
  auto rsp = ClientInterface->UpdateRouterConfig(ctx, id, body, reqEditors);
  if (!rsp) return Fail(rsp.error());
  return ParseUpdateRouterConfigResponse(std::move(*rsp));
}

}  // namespace acceleration
