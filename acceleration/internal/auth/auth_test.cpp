/*
 * Checks mode selection, the order in which credentials are read, and the identity taken in
 * "noauth" mode. The tables pair a target and headers with the expected result; MakeRequest builds
 * the request from them, and RunSync drives the coroutine to its end so that a plain test body can
 * look at the outcome.
 */
#include "acceleration/internal/auth/auth.hpp"
#include "tessivo/run_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tessivo::auth {
namespace {

namespace asio = boost::asio;

using tessivo::RunSync;

Request MakeRequest(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.method(boost::beast::http::verb::get);
  req.target(target);
  // insert adds a field even when the name is already there, where set would replace it; the
  // repeated X-Api-Key case depends on this.
  for (auto& [k, v] : headers) req.insert(k, v);
  return req;
}

TEST(New, Modes) {
  EXPECT_TRUE(New("noauth", nullptr).has_value());
  const Lookup lookup = [](Context, std::string) -> asio::awaitable<Result<App>> {
    co_return App{};
  };
  EXPECT_TRUE(New("api_key", lookup).has_value());

  const struct {
    std::string mode, message;
  } failures[] = {
      {"api_key", "auth: api_key needs a store to look keys up in"},
      {"API_KEY", "auth: unknown mode \"API_KEY\""},
      {"NoAuth", "auth: unknown mode \"NoAuth\""},
      {"", "auth: unknown mode \"\""},
      {"a\"b\n", "auth: unknown mode \"a\\\"b\\n\""},
  };
  for (const auto& f : failures) {
    // The null lookup is what makes "api_key" fail; the other rows fail on the name, which is
    // matched in exact case and escaped in the message.
    auto got = New(f.mode, nullptr);
    ASSERT_FALSE(got.has_value()) << f.mode;
    EXPECT_EQ(got.error().Message(), f.message);
  }
}

// Key and token fall back to the query separately, so one may come from a header and the other
// from the target. "Bearer" followed only by blanks is trimmed to six characters and no longer
// matches the prefix, and "+kq+" decodes to " kq " before trimming.
TEST(Credentials, HeadersFirstThenQueryEachOnItsOwn) {
  const struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key, token;
  } cases[] = {
      {"/x", {{"X-Api-Key", " k1 "}, {"Authorization", "Bearer   t1  "}}, "k1", "t1"},
      {"/x?token=tq", {{"Authorization", "Bearer"}}, "", "tq"},
      {"/x?token=tq", {{"Authorization", "Bearer   "}}, "", "tq"},
      {"/x?token=tq", {{"Authorization", "bearer t1"}}, "", "tq"},
      {"/x?token=tq", {{"Authorization", "Basic dXNlcg=="}}, "", "tq"},
      {"/x?token=tq", {{"X-Api-Key", "kh"}}, "kh", "tq"},
      {"/x?api_key=kq", {{"Authorization", "Bearer th"}}, "kq", "th"},
      {"/x?api_key=kq", {{"X-Api-Key", "   "}}, "kq", ""},
      {"/x?api_key=kq&token=tq", {{"X-Api-Key", "kh"}, {"Authorization", "Bearer th"}}, "kh", "th"},
      {"/x?api_key=+kq+&api_key=second", {}, "kq", ""},
      {"/x", {{"X-Api-Key", "first"}, {"X-Api-Key", "second"}}, "first", ""},
  };
  for (const auto& c : cases) {
    const Credentials got = credentials(MakeRequest(c.target, c.headers));
    EXPECT_EQ(got.key, c.key) << c.target;
    EXPECT_EQ(got.token, c.token) << c.target;
  }
}

TEST(Proxied, TakesTheIdentityTheRequestStates) {
  const proxied p;
  const struct {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // Without a value the request must be refused.
    std::optional<Principal> want;
  } cases[] = {
      {"/x", {{"X-Quorvex-App-Id", "   "}, {"X-Customer-Id", "c1"}}, Principal{"", "c1"}},
      {"/x?customer_id=c2", {}, Principal{"", "c2"}},
      {"/x",
       {{"x-quorvex-app-id", "a1"}, {"X-Quorvex-Organization-Id", " o1 "}},
       Principal{"o1", "a1"}},
      {"/x", {}, std::nullopt},
      {"/x?customer_id=+", {{"X-Customer-Id", " "}}, std::nullopt},
  };
  // A blank X-Quorvex-App-Id falls through to X-Customer-Id and then to the query. A missing
  // organization gives an empty OrganizationID, not a refusal.
  for (const auto& c : cases) {
    const auto got = RunSync(p.Authenticate({}, MakeRequest(c.target, c.headers)));
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.target;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.target;
      EXPECT_TRUE(got.error().SameAs(ErrUnauthenticated));
    }
  }
}

}  // namespace
}  // namespace tessivo::auth
