#include "lookup.hpp"

#include "acceleration/internal/auth/apikey.hpp"
#include "config.hpp"
#include "trouble_log.hpp"

namespace gateway {

namespace {

// A header value may not hold CR or LF, which would end its line and start another header, nor
// NUL, which receivers cut or refuse.
bool HeaderValueSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

KeyLookup::KeyLookup(std::shared_ptr<tessivo::store::Store> store, tessivo::auth::Sealer sealer,
                     std::shared_ptr<tessivo::log::Logger> logger)
    : store_(std::move(store)),
      sealer_(std::move(sealer)),
      logger_(std::move(logger)),
      lookup_trouble_(std::make_unique<TroubleLog>(logger_)),
      // Touches that keep failing while lookups succeed (a read-only replica, a missing
      // privilege) are worth a warning too, as rarely as the lookups' own.
      touch_trouble_(std::make_unique<TroubleLog>(
          logger_, kTroubleEvery, TroubleLog::Clock::now,
          TroubleWords{"key use not recorded", "key use still not recorded",
                       "key use recorded again", "unrecorded"})) {}

KeyLookup::~KeyLookup() = default;

boost::asio::awaitable<tessivo::Result<tessivo::auth::App>> KeyLookup::lookup(tessivo::Context ctx,
                                                                              std::string key) {
  if (!tessivo::auth::ValidKey(key)) co_return tessivo::Fail(tessivo::auth::ErrUnauthenticated);
  auto owner = co_await store_->LiveAPIKey(ctx, key);
  if (owner || tessivo::Is(owner.error(), tessivo::store::ErrNoAPIKey)) {
    lookup_trouble_->Answered();
  } else if (!ctx.stop.stop_requested()) {  // not given up on by the gateway itself
    lookup_trouble_->Failed(owner.error());
  }
  if (!owner) co_return tessivo::Fail(tessivo::auth::ErrUnauthenticated);
  // The ids become header values of every request forwarded for the key.
  for (const auto& [column, id] :
       {std::pair{"app_id", &owner->AppID}, std::pair{"organization_id", &owner->OrganizationID}}) {
    if (!HeaderValueSafe(*id)) {
      const std::string problem = std::string(column) + " holds CR, LF or NUL";
      logger_->Error("key cannot be served", {{"key", key}, {"error", problem}, {column, *id}});
      co_return tessivo::Fail("key " + key + ": " + problem);
    }
  }
  auto secret = sealer_.Open(owner->Sealed);
  if (!secret) co_return tessivo::Fail(tessivo::Error::Wrap("unseal key " + key, secret.error()));
  if (auto st = co_await store_->TouchAPIKey(ctx, key, lastUsedInterval); !st) {
    logger_->Debug("could not record key use", {{"key", key}, {"error", st.error()}});
    if (!ctx.stop.stop_requested()) touch_trouble_->Failed(st.error());
  } else {
    touch_trouble_->Answered();
  }
  co_return tessivo::auth::App{std::move(owner->OrganizationID), std::move(owner->AppID),
                               std::move(*secret)};
}

tessivo::Status KeyLookup::closeStore() { return store_->Close(); }

void KeyLookup::BindLoop(boost::asio::io_context& loop, size_t index) {
  store_->BindLoop(loop, index);
}

StoreStats KeyLookup::Connections() const {
  const auto c = store_->Connections();
  return StoreStats{c.max, c.open, c.in_use, c.waits, c.failures};
}

tessivo::Result<std::unique_ptr<KeyLookup>> newLookup(const std::string& dsn,
                                                      const std::string& kek,
                                                      std::shared_ptr<tessivo::log::Logger> logger,
                                                      tessivo::store::Options options) {
  if (auto st = CheckKeyStoreSettings(dsn, kek); !st) return tessivo::Fail(st.error());
  auto sealer = tessivo::auth::NewSealer(kek);  // the KEK is checked above
  if (!sealer) return tessivo::Fail(sealer.error());
  auto store = tessivo::store::Store::Open(dsn, options);
  if (!store) return tessivo::Fail(tessivo::Error::Wrap("open postgres", store.error()));
  return std::make_unique<KeyLookup>(std::move(*store), std::move(*sealer), std::move(logger));
}

}  // namespace gateway
