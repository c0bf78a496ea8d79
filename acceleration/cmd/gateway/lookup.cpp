#include "lookup.hpp"

#include <libpq-fe.h>

#include "acceleration/internal/auth/sealer.hpp"
#include "acceleration/internal/base/text.hpp"

namespace gateway {
namespace {

// A connection string libpq cannot read fails here, before anything listens.
accel::Status CheckDSN(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &err);
  if (options == nullptr) {
    std::string message = err ? std::string(accel::TrimSpace(err)) : "cannot parse the dsn";
    PQfreemem(err);
    return accel::Fail(std::move(message));
  }
  PQconninfoFree(options);
  return {};
}

}  // namespace

accel::Result<KeyLookup> newLookup(const std::string& dsn, const std::string& kek,
                                   std::shared_ptr<accel::log::Logger> logger) {
  if (dsn.empty()) {
    return accel::Fail("GATEWAY_POSTGRES_DSN is required: it is where the keys are");
  }
  auto sealer = accel::auth::NewSealer(kek);
  if (!sealer) return accel::Fail(accel::Error::Wrap("GATEWAY_AUTH_KEK", sealer.error()));
  if (auto st = CheckDSN(dsn); !st) {
    return accel::Fail(accel::Error::Wrap("open postgres", st.error()));
  }
  (void)logger;
  KeyLookup out;
  // The key store is not wired in yet: every key is refused as unknown.
  out.lookup = [](accel::Context, std::string) -> boost::asio::awaitable<accel::Result<accel::auth::App>> {
    co_return accel::Fail(accel::auth::ErrUnauthenticated);
  };
  out.closeStore = [] { return accel::Status{}; };
  return out;
}

}  // namespace gateway
