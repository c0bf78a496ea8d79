// A request head as a client sends it: parsed the way the gateway's server parses it, then the
// credentials taken from it, the key checked, and both authenticators run over it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/auth.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tessivo;

namespace {

constexpr std::string_view kSecret = "fuzz-secret";

// The key store of one app, whose key is any key of a valid form.
asio::awaitable<Result<auth::App>> Lookup(Context, std::string key) {
  if (!auth::ValidKey(key)) co_return Fail("no such key");
  co_return auth::App{"org", "app", std::string(kSecret)};
}

Result<auth::Principal> Run(const auth::Authenticator& a, const auth::Request& req) {
  asio::io_context ioc;
  Result<auth::Principal> out = Fail("did not finish");
  asio::co_spawn(ioc, a.Authenticate(Context{}, req), [&](std::exception_ptr e, auto r) {
    if (e) std::abort();  // no exception may leave an authenticator
    out = std::move(r);
  });
  ioc.run();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The key check sees raw text too: a query parameter can carry any bytes.
  if (auth::ValidKey(text) && text.size() != 33) std::abort();

  http::request_parser<http::empty_body, tessivo::PoolAllocator<char>> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const auth::Request& req = parser.get();

  const auth::Credentials c = auth::credentials(req);
  if (!c.key.empty()) (void)auth::ValidKey(c.key);

  static const auto keyed = *auth::New("api_key", Lookup);
  static const auto proxied = *auth::New("noauth", {});
  const auto k = Run(*keyed, req);
  if (k) {
    // Only a valid key with a token signed by its secret gets through, as the key's owner.
    if (!auth::ValidKey(c.key) || c.token.empty()) std::abort();
    if (k->OrganizationID != "org" || k->AppID != "app") std::abort();
  } else if (!Is(k.error(), auth::ErrUnauthenticated)) {
    std::abort();
  }
  const auto p = Run(*proxied, req);
  if (!p && !Is(p.error(), auth::ErrUnauthenticated)) std::abort();
  if (p && p->AppID.empty()) std::abort();
  return 0;
}
