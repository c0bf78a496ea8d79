// Client construction, the raw operations, the parsers (one, over a table of statuses per
// operation) and the parsed operations.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "acceleration/client.hpp"

namespace acceleration {
namespace {

using tessivo::Fail;
using tessivo::Result;
using tessivo::Status;

// Decodes the body into a new value of the record's field.
template <auto Field, class Record>
Status DecodeInto(const std::string& body, Record& record) {
  using Value = typename std::remove_reference_t<decltype(record.*Field)>::value_type;
  // Value is what the optional field wraps, so the member pointer alone selects the decoder.
  // Default options apply, so unknown keys are skipped. The field is assigned only after decoding
  // succeeds.
  auto value = DecodeJson<Value>(body);
  if (!value) return Fail(value.error());
  record.*Field = std::move(*value);
  return {};
}

// One status an operation documents, and the record's field that a JSON body of that status
// decodes into: the operation's model (JSON200, JSON201) or the API's error (JSON4xx, JSON500).
template <class Record>
struct StatusField {
  int code;
  // A plain function pointer, so that fields of different types, such as a configuration and an
  // error, fit in one constexpr table.
  Status (*decode)(const std::string& body, Record& record);
};

// Each operation's documented statuses. A status that is not listed has no typed body.
constexpr StatusField<ListRouterConfigsResponse> kListStatuses[] = {
    {200, DecodeInto<&ListRouterConfigsResponse::JSON200>},
    {400, DecodeInto<&ListRouterConfigsResponse::JSON400>},
    {401, DecodeInto<&ListRouterConfigsResponse::JSON401>},
    {403, DecodeInto<&ListRouterConfigsResponse::JSON403>},
    {500, DecodeInto<&ListRouterConfigsResponse::JSON500>},
};
// Success is listed as 201 only: a 200 with a JSON body would set no typed field and leave just
// the bytes in Body.
constexpr StatusField<CreateRouterConfigResponse> kCreateStatuses[] = {
    {201, DecodeInto<&CreateRouterConfigResponse::JSON201>},
    {400, DecodeInto<&CreateRouterConfigResponse::JSON400>},
    {401, DecodeInto<&CreateRouterConfigResponse::JSON401>},
    {403, DecodeInto<&CreateRouterConfigResponse::JSON403>},
    {500, DecodeInto<&CreateRouterConfigResponse::JSON500>},
};
// The only table with a 404 entry. The same JSON answer to a list or create call stays undecoded.
constexpr StatusField<UpdateRouterConfigResponse> kUpdateStatuses[] = {
    {200, DecodeInto<&UpdateRouterConfigResponse::JSON200>},
    {400, DecodeInto<&UpdateRouterConfigResponse::JSON400>},
    {401, DecodeInto<&UpdateRouterConfigResponse::JSON401>},
    {403, DecodeInto<&UpdateRouterConfigResponse::JSON403>},
    {404, DecodeInto<&UpdateRouterConfigResponse::JSON404>},
    {500, DecodeInto<&UpdateRouterConfigResponse::JSON500>},
};

// The record of a response: the body moves from the response into the record and, when the
// Content-Type says JSON and the status is in the operation's table, decodes into that status's
// field. Any other answer is kept as bytes only; a JSON body that does not decode fails the parse
// with the decoder's error.
template <class Record>
Result<Record> ParseResponse(Response rsp, std::span<const StatusField<Record>> statuses) {
  // The header and the status are read first because rsp is moved from below. The test is a
  // case-sensitive substring match, so "application/problem+json; charset=utf-8" counts as JSON.
  const bool json = rsp.Header.Get("Content-Type").find("json") != std::string::npos;
  const int code = rsp.StatusCode;
  Record r;
  r.Body = std::move(rsp.Body);
  // A moved-from string has an unspecified value. Clearing it ensures that the response stored in
  // HTTPResponse has an empty body and that the bytes live only in the record's Body.
  rsp.Body.clear();
  r.HTTPResponse = std::move(rsp);
  if (!json) return r;
  const auto documented = std::ranges::find(statuses, code, &StatusField<Record>::code);
  // An unlisted status is not an error: a 502 with a JSON body gives a record with Body and
  // HTTPResponse set and every JSON field empty.
  if (documented == statuses.end()) return r;
  // If decoding fails, the whole record is dropped, so the caller gets the decoder's error without
  // the status or the bytes.
  if (auto st = documented->decode(r.Body, r); !st) return Fail(st.error());
  return r;
}

// The empty text and the 0 below appear only for a record without a response, such as a default
// one; ParseResponse always sets HTTPResponse.
std::string StatusOf(const std::optional<Response>& rsp) { return rsp ? rsp->Status : ""; }
int StatusCodeOf(const std::optional<Response>& rsp) { return rsp ? rsp->StatusCode : 0; }

}  // namespace

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](acceleration::Client& c) -> Status {
    // Copied, not moved, because the option may be applied to several clients, which then share
    // one doer. A null doer makes NewClient fall back to its default.
    c.Client = doer;
    return {};
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn editor) {
  return [editor = std::move(editor)](acceleration::Client& c) -> Status {
    // Appends, so editors run in the order their options were given. An empty editor is accepted
    // here and skipped by Send.
    c.RequestEditors.push_back(editor);
    return {};
  };
}

Result<std::shared_ptr<Client>> NewClient(std::string server, std::vector<ClientOption> options) {
  auto client = std::make_shared<Client>();
  client->Server = std::move(server);
  // Options run before the defaults are filled in, since each gets the whole client and may
  // replace Server or Client. The first failure ends construction.
  for (const auto& option : options) {
    if (!option) continue;
    if (auto st = option(*client); !st) return Fail(st.error());
  }
  // Request building gets a base that ends in a slash: "host/v1" becomes "host/v1/", "host/v1/"
  // stays, and an empty server becomes "/".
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

// The common path of the raw operations. The request comes as a Result so that callers can pass a
// failed build straight in; it is returned here before any editor runs.
Result<Response> Client::Send(const tessivo::Context& ctx, Result<Request> req,
                              const std::vector<RequestEditorFn>& reqEditors) {
  if (!req) return Fail(req.error());
  req->Context = ctx;
  // The const reference gives both addresses in the braced list below the same type, which the
  // loop needs to deduce its element type.
  const std::vector<RequestEditorFn>& own = RequestEditors;
  // The client's editors run before those of the call, so a call's editor sees their changes and
  // has the last word. The first error stops the loop and nothing is sent.
  for (const auto* editors : {&own, &reqEditors}) {
    for (const auto& editor : *editors) {
      if (!editor) continue;
      if (auto st = editor(ctx, *req); !st) return Fail(st.error());
    }
  }
  // NewClient always sets a doer, so this catches a Client built another way or one whose member
  // was reset later.
  if (!this->Client) return Fail("acceleration: the client has no HttpRequestDoer");
  return this->Client->Do(*req);
}

Result<Response> Client::ListRouterConfigs(const tessivo::Context& ctx,
                                           const std::vector<RequestEditorFn>& reqEditors) {
  return Send(ctx, NewListRouterConfigsRequest(Server), reqEditors);
}

Result<Response> Client::CreateRouterConfig(const tessivo::Context& ctx,
                                            const RouterConfigRequest& body,
                                            const std::vector<RequestEditorFn>& reqEditors) {
  return Send(ctx, NewCreateRouterConfigRequest(Server, body), reqEditors);
}

Result<Response> Client::UpdateRouterConfig(const tessivo::Context& ctx, std::string_view id,
                                            const RouterConfigRequest& body,
                                            const std::vector<RequestEditorFn>& reqEditors) {
  return Send(ctx, NewUpdateRouterConfigRequest(Server, id, body), reqEditors);
}

Result<ListRouterConfigsResponse> ParseListRouterConfigsResponse(Response rsp) {
  // The record type is spelled out because it cannot be deduced from an array that converts to a
  // span.
  return ParseResponse<ListRouterConfigsResponse>(std::move(rsp), kListStatuses);
}

Result<CreateRouterConfigResponse> ParseCreateRouterConfigResponse(Response rsp) {
  return ParseResponse<CreateRouterConfigResponse>(std::move(rsp), kCreateStatuses);
}

Result<UpdateRouterConfigResponse> ParseUpdateRouterConfigResponse(Response rsp) {
  return ParseResponse<UpdateRouterConfigResponse>(std::move(rsp), kUpdateStatuses);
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
  // Only a failed call ends here. An answer with an error status, say 403, goes on to the parser
  // and comes back as a successful Result with JSON403 set.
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
  // Callers must check the status as well as the Result: a JSON 404 that decodes gives a record
  // with JSON404 set and JSON200 empty.
  return ParseUpdateRouterConfigResponse(std::move(*rsp));
}

}  // namespace acceleration
