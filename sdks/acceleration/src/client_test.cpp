/*
 * These tests run the router-config client against a doer that keeps each request and hands back a
 * canned response, so no call reaches the network. The request side is read from what the doer
 * kept: the resolved URL, the headers, and the edits made before sending. The response side goes
 * through the calls that return parsed records, where status, Content-Type and body together
 * decide which typed field is set or whether the call fails. Clients and doers are built inside
 * the test that uses them, and in the table tests anew for each row, so no recorded request
 * carries over. The last test covers the header container on its own.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "acceleration/client.hpp"

namespace acceleration {
namespace {

// A response as the HTTP client hands it over, with a Content-Type unless that is empty.
Response JsonAnswer(int code, std::string status, std::string body,
                    std::string content_type = "application/json") {
  Response rsp{.StatusCode = code, .Status = std::move(status), .Body = std::move(body)};
  // Leaving the header out, rather than setting it to an empty value, gives the decoding table a
  // response with no Content-Type at all.
  if (!content_type.empty()) rsp.Header.Set("Content-Type", content_type);
  return rsp;
}

// Records what it is asked to send and answers every request with the same response, by default
// an empty JSON list. Used on the test's thread only; Do does not block.
class RecordingDoer : public HttpRequestDoer {
 public:
  explicit RecordingDoer(Response answer = JsonAnswer(200, "200 OK", "[]"))
      : answer_(std::move(answer)) {}
  tessivo::Result<Response> Do(const Request& request) override {
    // The request is copied, so a test can inspect it after the call has returned and the client's
    // own request is gone.
    sent.push_back(request);
    // Returned as a copy, so the stored answer stays whole for a further request.
    return answer_;
  }
  std::vector<Request> sent;

 private:
  Response answer_;
};

// Lets a table row name an operation as data; Call and the switch in the decoding test turn it
// into the real call.
enum class Op { kList, kCreate, kUpdate };

// Sends one operation with a default context and no per-call editors, and returns the undecoded
// response. Only the update uses the id; the other two ignore it.
tessivo::Result<Response> Call(Client& c, Op op, std::string_view id = {}) {
  switch (op) {
    case Op::kList:
      return c.ListRouterConfigs({});
    case Op::kCreate:
      return c.CreateRouterConfig({}, {.Name = "n"});
    case Op::kUpdate:
      return c.UpdateRouterConfig({}, id, {.Name = "n"});
  }
  // Each enumerator returns above, so this line only keeps control from running off the end of a
  // non-void function.
  return tessivo::Fail("unreachable");
}

TEST(Client, ResolvesTheOperationPathAgainstTheServer) {
  // The rows pin two rules. A base path survives with or without its trailing slash, and is not
  // normalised: "%7e" keeps its lower-case escape. The id must stay a single path segment, so
  // "a/b" becomes "a%2Fb", and "?" and "#" are escaped lest they start a query or fragment. Bytes
  // outside ASCII are escaped one by one, so the two UTF-8 bytes of "\xc3\xa9" give "%C3%A9". The
  // characters "$&+:=@-._~" pass unchanged, while ",;!*" do not.
  const struct {
    const char* server;
    Op op;
    const char* id;
    const char* url;
  } cases[] = {
      {"http://h", Op::kList, "", "http://h/v1/router/configs"},
      {"http://h/", Op::kList, "", "http://h/v1/router/configs"},
      {"http://h/edge", Op::kList, "", "http://h/edge/v1/router/configs"},
      {"http://h/edge/", Op::kCreate, "", "http://h/edge/v1/router/configs"},
      {"http://[::1]:8080", Op::kList, "", "http://[::1]:8080/v1/router/configs"},
      {"https://u:p@h:8443/a/b", Op::kUpdate, "x", "https://u:p@h:8443/a/b/v1/router/configs/x"},
      {"http://h", Op::kUpdate, "a/b", "http://h/v1/router/configs/a%2Fb"},
      {"http://h", Op::kUpdate, "a b?c#d%", "http://h/v1/router/configs/a%20b%3Fc%23d%25"},
      {"http://h", Op::kUpdate, "\xc3\xa9,;!*", "http://h/v1/router/configs/%C3%A9%2C%3B%21%2A"},
      {"http://h", Op::kUpdate, "$&+:=@-._~", "http://h/v1/router/configs/$&+:=@-._~"},
      {"http://h/%7euser/", Op::kList, "", "http://h/%7euser/v1/router/configs"},
  };
  for (const auto& c : cases) {
    // A new doer for each row makes the size check below count this row's call alone.
    auto doer = std::make_shared<RecordingDoer>();
    auto client = NewClient(c.server, {WithHTTPClient(doer)});
    ASSERT_TRUE(client.has_value());
    auto rsp = Call(**client, c.op, c.id);
    ASSERT_TRUE(rsp.has_value()) << c.server << ": " << rsp.error().Message();
    // Must be an ASSERT, since the next line indexes the first element and would read past the end
    // of an empty vector.
    ASSERT_EQ(doer->sent.size(), 1u);
    EXPECT_EQ(doer->sent[0].URL, c.url) << c.server << " " << c.id;
  }
}

TEST(Client, BuildersMakeReadyRequests) {
  auto list = NewListRouterConfigsRequest("http://h/edge");  // used as given: "edge" is replaced
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Method, "GET");
  EXPECT_EQ(list->URL, "http://h/v1/router/configs");
  EXPECT_TRUE(list->Body.empty());
  EXPECT_FALSE(list->Header.Has("Content-Type"));

  auto create = NewCreateRouterConfigRequest("http://h/", {.Name = "fast"});
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(create->Method, "POST");
  // Looked up in lower case on purpose, as Get must find a header however its name is written.
  EXPECT_EQ(create->Header.Get("content-type"), "application/json");
  // The exact text also shows that fields left unset are omitted, not written as null.
  EXPECT_EQ(create->Body, R"({"name":"fast"})");

  // This variant takes the body as ready-made bytes with the caller's media type, so YAML passes
  // through without any JSON encoding.
  auto update = NewUpdateRouterConfigRequestWithBody("http://h/", "id", "text/yaml", "name: a");
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->Method, "PUT");
  // Comparing the whole field list, not one lookup, proves that no second header was added.
  EXPECT_EQ(update->Header.Fields(), (std::vector<Headers::Field>{{"Content-Type", "text/yaml"}}));
  EXPECT_EQ(update->Body, "name: a");

  auto bad = NewListRouterConfigsRequest("not a url");
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is fixed; the rest is the URL parser's own wording, printed when the check
  // fails.
  EXPECT_TRUE(bad.error().Message().starts_with("parse \"not a url\": ")) << bad.error().Message();

  // JSON has no way to write NaN, so the builder has to report an error instead of returning a
  // request with an altered speed.
  auto nan = NewCreateRouterConfigRequest(
      "http://h/", {.Tts = TtsOptions{.Speed = std::numeric_limits<float>::quiet_NaN()}});
  ASSERT_FALSE(nan.has_value());
}

TEST(Client, EditorsRunInOrderOnTheRequestWithItsContext) {
  std::vector<std::string> order;
  // Stop tokens compare equal when they share one stop state, so this source marks the context and
  // lets the editors recognise it.
  std::stop_source stop;
  auto editor = [&](std::string name) -> RequestEditorFn {
    // The name is captured by value because the returned function outlives the factory's
    // parameter. The rest is captured by reference and lives until the test ends.
    return [&, name](const tessivo::Context& ctx, Request& req) -> tessivo::Status {
      order.push_back(name);
      EXPECT_TRUE(ctx.stop == stop.get_token());
      EXPECT_TRUE(req.Context.stop == stop.get_token());
      // Each editor overwrites the same header, so the value that reaches the doer shows whose
      // edit came last.
      req.Header.Set("X-Last", name);
      return {};
    };
  };
  auto doer = std::make_shared<RecordingDoer>();
  // The doer option sits between the two editors to show that an unrelated option does not disturb
  // their order.
  auto client = NewClient("http://h", {WithRequestEditorFn(editor("client1")), WithHTTPClient(doer),
                                       WithRequestEditorFn(editor("client2"))});
  ASSERT_TRUE(client.has_value());

  auto rsp = (*client)->ListRouterConfigs(tessivo::Context{.stop = stop.get_token()},
                                          {editor("call1"), editor("call2")});
  ASSERT_TRUE(rsp.has_value());
  // Editors given to the client run before those given to the call, each group in the order
  // listed, so a call can override what the client set.
  EXPECT_EQ(order, (std::vector<std::string>{"client1", "client2", "call1", "call2"}));
  ASSERT_EQ(doer->sent.size(), 1u);
  EXPECT_EQ(doer->sent[0].Header.Get("X-Last"), "call2");
}

TEST(Client, AFailingEditorStopsTheCallBeforeItIsSent) {
  // Later compared with SameAs rather than by message, so the caller must get this very error back
  // through the record-returning layer.
  const tessivo::Error refused("no credentials");
  bool later_ran = false;
  auto doer = std::make_shared<RecordingDoer>();
  auto client = NewClientWithResponses(
      "http://h", {WithHTTPClient(doer),
                   WithRequestEditorFn([&](const tessivo::Context&, Request&) -> tessivo::Status {
                     return tessivo::Fail(refused);
                   })});
  ASSERT_TRUE(client.has_value());

  // The call's own editor comes after the client's failing one, so it must not run at all.
  auto rsp = (*client)->CreateRouterConfigWithResponse(
      {}, {.Name = "n"}, {[&](const tessivo::Context&, Request&) -> tessivo::Status {
        later_ran = true;
        return {};
      }});
  ASSERT_FALSE(rsp.has_value());
  EXPECT_TRUE(rsp.error().SameAs(refused));
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(doer->sent.empty());
}

TEST(Client, AFailingOptionEndsConstruction) {
  const tessivo::Error bad("bad option");
  bool later_applied = false;
  // The first option fails, so the second must not be applied. Both constructors below take the
  // same list, and each must return the option's own error.
  std::vector<ClientOption> options = {
      [&](Client&) -> tessivo::Status { return tessivo::Fail(bad); },
      [&](Client&) -> tessivo::Status {
        later_applied = true;
        return {};
      }};
  auto client = NewClient("http://h", options);
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().SameAs(bad));
  EXPECT_FALSE(later_applied);

  auto wrapped = NewClientWithResponses("http://h", options);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_TRUE(wrapped.error().SameAs(bad));
}

TEST(Client, DefaultsToATrailingSlashAndTheLibcurlDoer) {
  auto plain = NewClient("");
  ASSERT_TRUE(plain.has_value());
  // An empty server still gets its slash, while a server that already ends in one, as below, does
  // not get a second.
  EXPECT_EQ((*plain)->Server, "/");
  // The cast yields null unless the object behind the interface pointer really is an HttpClient.
  EXPECT_NE(std::dynamic_pointer_cast<HttpClient>((*plain)->Client), nullptr);
  EXPECT_EQ(NewClient("http://h/").value()->Server, "http://h/");

  auto doer = std::make_shared<RecordingDoer>();
  // Pointer equality shows that the client uses the given doer itself, with no wrapper around it.
  EXPECT_EQ(NewClient("http://h", {WithHTTPClient(doer)}).value()->Client, doer);
}

TEST(Client, ParsedRecordsHoldTheResponse) {
  auto doer = std::make_shared<RecordingDoer>();
  auto client = NewClientWithResponses("http://h", {WithHTTPClient(doer)});
  auto list = (*client)->ListRouterConfigsWithResponse({});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Status(), "200 OK");
  EXPECT_EQ(list->StatusCode(), 200);
  EXPECT_EQ(list->Body, "[]");
  // An empty list is still a decoded value: the optional is set and holds no elements, unlike a
  // field left unset.
  ASSERT_TRUE(list->JSON200.has_value());
  EXPECT_TRUE(list->JSON200->empty());
  // A record that was never filled from a response must still answer Status(), with an empty
  // string.
  EXPECT_EQ(ListRouterConfigsResponse{}.Status(), "");
}

// What a parsed record holds, in one line: the typed field that is set and what it decoded
// ("JSON200 [rc_1]", "JSON201 rc_1", "JSON404 refused"), or "" when none is.
template <class R>
std::string Decoded(const R& r) {
  // Collects every field that is set instead of stopping at the first, so a record that wrongly
  // filled two would read "JSON200 ...; JSON400 ..." and fail the comparison.
  std::vector<std::string> set;
  auto configs = [](const auto& value) {
    // Tells a single config from a list by whether the value itself has an Id. Two configs give
    // "[rc_1,rc_2]", an empty list "[]".
    if constexpr (requires { value.Id; }) {
      return value.Id;
    } else {
      std::string ids;
      for (const auto& config : value) ids += (ids.empty() ? "" : ",") + config.Id;
      return "[" + ids + "]";
    }
  };
  auto note = [&](const char* name, const auto& field, auto text) {
    if (field) set.push_back(std::string(name) + " " + text(*field));
  };
  auto error = [](const Error& e) { return e.Error; };
  // The records differ in which fields they have. Because r depends on the template parameter, a
  // missing member makes the condition false instead of breaking the build. Fields read without
  // this test must exist in each record type passed in.
  if constexpr (requires { r.JSON200; }) note("JSON200", r.JSON200, configs);
  if constexpr (requires { r.JSON201; }) note("JSON201", r.JSON201, configs);
  note("JSON400", r.JSON400, error);
  note("JSON401", r.JSON401, error);
  note("JSON403", r.JSON403, error);
  if constexpr (requires { r.JSON404; }) note("JSON404", r.JSON404, error);
  note("JSON500", r.JSON500, error);
  std::string out;
  for (const auto& s : set) out += (out.empty() ? "" : "; ") + s;
  return out;
}

// Every status each operation documents decodes a JSON body into its own field, the operation's
// model or the API's error; any other status, or a body that is not JSON, decodes nothing; a JSON
// body that does not decode under a documented status fails the call with the decoder's error.
TEST(Client, EachDocumentedStatusDecodesIntoItsOwnField) {
  constexpr char kConfig[] = R"({"id":"rc_1","name":"fast"})";
  constexpr char kConfigs[] = R"([{"id":"rc_1","name":"fast"},{"id":"rc_2","name":"slow"}])";
  constexpr char kRefused[] = R"({"error":"refused"})";
  // Nine characters and then nothing, so the parser reports the end of input at column 10, as the
  // message below says.
  constexpr char kTruncated[] = R"({"error":)";
  constexpr char kTruncatedFails[] =
      "json: parse error at line 1, column 10: syntax error while parsing value - unexpected end "
      "of input; expected '[', '{', or a literal";
  // Status and Content-Type are judged before the body is parsed. That is why a truncated body
  // under create's undocumented 409 passes with nothing decoded, while the same body under 201
  // fails the call. A valid document of the wrong shape fails too, such as an object where the
  // list is expected. An empty body is harmless under update's 204, but under 200 with a JSON type
  // it is a parse error at column 1.
  const struct {
    Op op;
    int code;
    const char* content_type;
    const char* body;
    const char* decoded;  // Decoded() of the record
    const char* fails;    // the call's error instead, when it fails
  } cases[] = {
      {Op::kList, 200, "application/json", kConfigs, "JSON200 [rc_1,rc_2]", ""},
      {Op::kList, 400, "application/json", kRefused, "JSON400 refused", ""},
      {Op::kList, 401, "application/json", kRefused, "JSON401 refused", ""},
      {Op::kList, 403, "application/json", kRefused, "JSON403 refused", ""},
      {Op::kList, 500, "application/json", kRefused, "JSON500 refused", ""},
      {Op::kList, 404, "application/json", kRefused, "", ""},
      {Op::kList, 201, "application/json", kConfig, "", ""},
      {Op::kList, 200, "text/plain", kConfigs, "", ""},
      {Op::kList, 200, "application/json", kConfig, "",
       "json: cannot unmarshal object into value of type []RouterConfig"},
      {Op::kList, 401, "application/json", kTruncated, "", kTruncatedFails},

      {Op::kCreate, 201, "application/json", kConfig, "JSON201 rc_1", ""},
      {Op::kCreate, 400, "application/json", kRefused, "JSON400 refused", ""},
      {Op::kCreate, 401, "application/json", kRefused, "JSON401 refused", ""},
      {Op::kCreate, 403, "application/json", kRefused, "JSON403 refused", ""},
      {Op::kCreate, 500, "application/json", kRefused, "JSON500 refused", ""},
      {Op::kCreate, 200, "application/json", kConfig, "", ""},
      {Op::kCreate, 404, "application/json", kRefused, "", ""},
      {Op::kCreate, 409, "application/json", kTruncated, "", ""},
      {Op::kCreate, 201, "", kConfig, "", ""},
      {Op::kCreate, 201, "application/json", kTruncated, "", kTruncatedFails},
      {Op::kCreate, 500, "application/json", "[]", "",
       "json: cannot unmarshal array into value of type Error"},

      {Op::kUpdate, 200, "application/json", kConfig, "JSON200 rc_1", ""},
      {Op::kUpdate, 400, "application/json", kRefused, "JSON400 refused", ""},
      {Op::kUpdate, 401, "application/json", kRefused, "JSON401 refused", ""},
      {Op::kUpdate, 403, "application/json", kRefused, "JSON403 refused", ""},
      {Op::kUpdate, 404, "application/json", kRefused, "JSON404 refused", ""},
      {Op::kUpdate, 500, "application/json", kRefused, "JSON500 refused", ""},
      {Op::kUpdate, 201, "application/json", kConfig, "", ""},
      {Op::kUpdate, 204, "application/json", "", "", ""},
      {Op::kUpdate, 404, "text/html", "<p>gone</p>", "", ""},
      {Op::kUpdate, 200, "application/json", "", "",
       "json: parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {Op::kUpdate, 404, "application/json", kTruncated, "", kTruncatedFails},
  };
  for (const auto& c : cases) {
    // The made-up reason phrase proves that the record reports the status line it received, not a
    // standard text looked up from the code.
    const std::string status = std::to_string(c.code) + " Reason";
    auto doer = std::make_shared<RecordingDoer>(JsonAnswer(c.code, status, c.body, c.content_type));
    auto client = NewClientWithResponses("http://h", {WithHTTPClient(doer)});
    ASSERT_TRUE(client.has_value());
    const char* op = c.op == Op::kList ? "list" : c.op == Op::kCreate ? "create" : "update";
    const std::string where = std::string(op) + " " + status + " " + c.content_type + " " + c.body;

    // Generic because each operation returns its own record type. An ASSERT in here returns from
    // the lambda only, so a failed row does not stop the rows after it.
    auto check = [&](const auto& r) {
      if (*c.fails != '\0') {
        ASSERT_FALSE(r.has_value()) << where;
        EXPECT_EQ(r.error().Message(), c.fails) << where;
        // A failed result holds no record, so the checks below must not touch it.
        return;
      }
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().Message();
      EXPECT_EQ(Decoded(*r), c.decoded) << where;
      EXPECT_EQ(r->Body, c.body) << where;
      EXPECT_EQ(r->Status(), status) << where;
      EXPECT_EQ(r->StatusCode(), c.code) << where;
      ASSERT_TRUE(r->HTTPResponse.has_value()) << where;
      // The record's own Body holds the bytes; the response kept beside it retains status and
      // headers but not a second copy of the body.
      EXPECT_TRUE(r->HTTPResponse->Body.empty()) << where;
      EXPECT_EQ(r->HTTPResponse->Header.Get("Content-Type"), c.content_type) << where;
    };
    switch (c.op) {
      case Op::kList:
        check((*client)->ListRouterConfigsWithResponse({}));
        break;
      case Op::kCreate:
        check((*client)->CreateRouterConfigWithResponse({}, {.Name = "fast"}));
        break;
      case Op::kUpdate:
        check((*client)->UpdateRouterConfigWithResponse({}, "rc_1", {.Name = "fast"}));
        break;
    }
  }
}

TEST(Headers, NamesAreCanonicalAndCompareWithoutCase) {
  // Each part between hyphens gets a capital and the rest goes to lower case. An underscore does
  // not start a new part, hence "Api_key", and a name with a space in it is returned unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"api_key", "Api_key"},
      {"X-QUORVEX-USER-ID", "X-Quorvex-User-Id"},
      {"quorvex-auth-type", "Quorvex-Auth-Type"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);

  Headers h;
  h.Add("x-a", "1");
  h.Add("Other", "o");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  // Set replaces both earlier values with one. The field list below expects it after "Other",
  // although the first "x-a" was added before that.
  h.Set("x-A", "3");
  EXPECT_EQ(h.Get("X-A"), "3");
  EXPECT_EQ(h.Fields(), (std::vector<Headers::Field>{{"Other", "o"}, {"X-A", "3"}}));
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
}

}  // namespace
}  // namespace acceleration
