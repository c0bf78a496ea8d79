// The request builders: the operation path, made relative and resolved against the server URL.
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <string>
#include <string_view>

#include "acceleration/client.hpp"
#include "tessivo/text.hpp"

namespace acceleration {
namespace {

using tessivo::Fail;
using tessivo::Result;

constexpr std::string_view kConfigsPath = "/v1/router/configs";

// What a single path segment keeps unescaped: the unreserved characters and $ & + : = @.
// Everything else, "/" and space included, is percent-encoded.
constexpr boost::urls::grammar::lut_chars kSegmentChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+:=@");

// The id as a path parameter of style "simple", not exploded: for text, one encoded segment.
std::string PathParameter(std::string_view id) { return boost::urls::encode(id, kSegmentChars); }

// RFC 3986, section 5.2.4, on the encoded path.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  auto pop = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      pop();
    } else if (in == "/..") {
      in = "/";
      pop();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto end = in.find('/', 1);
      const auto n = end == std::string_view::npos ? in.size() : end;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// The operation path, which begins with "/", prefixed with "." and resolved against the server
// as a reference (RFC 3986, section 5.2.2). The reference is a bare relative path, so the target
// has the server's scheme and authority, the merged path without dot segments, and no query.
// Nothing is decoded: "%2F" in the reference stays as it is.
Result<std::string> OperationURL(std::string_view server, std::string_view path) {
  auto base = boost::urls::parse_uri(server);
  if (!base) {
    return Fail("parse " + tessivo::Quote(tessivo::RedactURL(server)) + ": " +
                base.error().message());
  }
  const std::string reference = "." + std::string(path);

  const std::string_view base_path = base->encoded_path();
  std::string merged;
  if (base->has_authority() && base_path.empty()) {
    merged = "/" + reference;
  } else {
    const auto slash = base_path.rfind('/');
    if (slash != std::string_view::npos) merged = base_path.substr(0, slash + 1);
    merged += reference;
  }

  std::string url(base->scheme());
  url += ':';
  if (base->has_authority()) url.append("//").append(base->encoded_authority());
  url += RemoveDotSegments(merged);
  return url;
}

Result<Request> BodyRequest(std::string method, Result<std::string> url,
                            std::string_view contentType, std::string body) {
  if (!url) return Fail(url.error());
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(*url);
  req.Header.Set("Content-Type", contentType);
  req.Body = std::move(body);
  return req;
}

}  // namespace

Result<Request> NewListRouterConfigsRequest(std::string_view server) {
  auto url = OperationURL(server, kConfigsPath);
  if (!url) return Fail(url.error());
  Request req;
  req.Method = "GET";
  req.URL = std::move(*url);
  return req;
}

Result<Request> NewCreateRouterConfigRequest(std::string_view server,
                                             const RouterConfigRequest& body) {
  auto json = EncodeJson(body);
  if (!json) return Fail(json.error());
  return NewCreateRouterConfigRequestWithBody(server, "application/json", std::move(*json));
}

Result<Request> NewCreateRouterConfigRequestWithBody(std::string_view server,
                                                     std::string_view contentType,
                                                     std::string body) {
  return BodyRequest("POST", OperationURL(server, kConfigsPath), contentType, std::move(body));
}

Result<Request> NewUpdateRouterConfigRequest(std::string_view server, std::string_view id,
                                             const RouterConfigRequest& body) {
  auto json = EncodeJson(body);
  if (!json) return Fail(json.error());
  return NewUpdateRouterConfigRequestWithBody(server, id, "application/json", std::move(*json));
}

Result<Request> NewUpdateRouterConfigRequestWithBody(std::string_view server, std::string_view id,
                                                     std::string_view contentType,
                                                     std::string body) {
  const std::string path = std::string(kConfigsPath) + "/" + PathParameter(id);
  return BodyRequest("PUT", OperationURL(server, path), contentType, std::move(body));
}

}  // namespace acceleration
