/*
 * Turns a request's headers and query into a Principal, or refuses it with ErrUnauthenticated. New
 * picks the authenticator for a mode. The proxied one takes the identity straight from the
 * request, while the keyed one collects a key and a token through credentials, awaits the lookup
 * of the key and checks the token against the secret found. Values are trimmed as they are read,
 * so one made of blanks counts as absent and the next source, if there is one, is tried.
 */
#include "auth.hpp"

#include "tessivo/crypto.hpp"
#include "tessivo/query.hpp"
#include "tessivo/text.hpp"

namespace tessivo::auth {

namespace {
constinit Error::Sentinel kUnauthenticated("auth: unauthenticated");
}  // namespace
constinit const Error ErrUnauthenticated(kUnauthenticated);

namespace {

// Field names match without regard to case, and of repeated fields the first one counts.
std::string FirstHeader(const Request& req, std::string_view name) {
  const auto it = req.find(name);
  if (it == req.end()) return {};
  return std::string(TrimSpace(it->value()));
}

std::string FirstQuery(const QueryValues& query, std::string_view name) {
  if (auto v = QueryFirst(query, name)) return std::string(TrimSpace(*v));
  return {};
}

}  // namespace

Result<std::shared_ptr<const Authenticator>> New(const Mode& mode, Lookup lookup) {
  if (mode == "noauth") return std::make_shared<const proxied>();
  if (mode == "api_key") {
    if (!lookup) return Fail("auth: " + mode + " needs a store to look keys up in");
    return std::make_shared<const keyed>(std::move(lookup));
  }
  return Fail("auth: unknown mode " + Quote(mode));
}

// The result is a view into target and must not outlive it; "/x?a=1#f" gives "a=1".
std::string_view RawQuery(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view raw = target.substr(q + 1);
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) raw = raw.substr(0, hash);
  return raw;
}

Credentials credentials(const Request& req) {
  Credentials c;
  c.key = FirstHeader(req, "X-Api-Key");
  const std::string authorization = FirstHeader(req, "Authorization");
  // The scheme is matched in exact case and with its space; a bare "Bearer" leaves the token to
  // the query.
  if (authorization.size() >= 7 && authorization.starts_with("Bearer ")) {
    c.token = std::string(TrimSpace(std::string_view(authorization).substr(7)));
  }
  if (c.key.empty() || c.token.empty()) {
    const QueryValues query = ParseQuery(RawQuery(req.target()));
    if (c.key.empty()) c.key = FirstQuery(query, "api_key");
    if (c.token.empty()) c.token = FirstQuery(query, "token");
  }
  return c;
}

boost::asio::awaitable<Result<Principal>> proxied::Authenticate(Context, const Request& req) const {
  std::string app = FirstHeader(req, "X-Quorvex-App-Id");
  if (app.empty()) app = FirstHeader(req, "X-Customer-Id");
  if (app.empty()) app = FirstQuery(ParseQuery(RawQuery(req.target())), "customer_id");
  if (app.empty()) co_return Fail(ErrUnauthenticated);
  co_return Principal{FirstHeader(req, "X-Quorvex-Organization-Id"), std::move(app)};
}

boost::asio::awaitable<Result<Principal>> keyed::Authenticate(Context ctx,
                                                              const Request& req) const {
  const Credentials c = credentials(req);
  if (c.key.empty() || c.token.empty()) co_return Fail(ErrUnauthenticated);
  auto app = co_await lookup_(std::move(ctx), c.key);
  // The lookup's own error is dropped here, so the caller can't tell an unknown key from a bad
  // token.
  if (!app) co_return Fail(ErrUnauthenticated);
  if (!VerifyHS256(c.token, app->Secret, UnixNow())) co_return Fail(ErrUnauthenticated);
  // The identity is the key row's, never the token's.
  co_return Principal{std::move(app->OrganizationID), std::move(app->AppID)};
}

}  // namespace tessivo::auth
