/*
 * Runs newLookup and KeyLookup against a PostgreSQL schema, with log records captured in a vector.
 * The fixture writes sealed keys straight into the tables, lookups run to completion through
 * RunSync, and the tests then compare three things: the result, the records logged, and whether
 * last_used_at was set. That column shows how far a lookup got, since the touch is its last step,
 * after the ids are checked and the secret is opened.
 */
#include "lookup.hpp"
#include "tessivo/run_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "acceleration/internal/auth/apikey.hpp"
#include "acceleration/internal/auth/sealer.hpp"
#include "testing/pg.hpp"

namespace gateway {
namespace {

namespace asio = boost::asio;

using tessivo::RunSync;

// The logger keeps a reference to `lines`, so the vector must outlive it. The tests declare the
// vector before the KeyLookup that shares the logger, and it is therefore destroyed after it.
std::shared_ptr<tessivo::log::Logger> Capture(std::vector<std::string>& lines,
                                              tessivo::log::Level level) {
  return std::make_shared<tessivo::log::Logger>(level,
                                                [&](std::string_view l) { lines.emplace_back(l); });
}

TEST(NewLookup, StartupChecksInOrder) {
  std::vector<std::string> lines;
  const auto logger = Capture(lines, tessivo::log::Level::Debug);
  // With both settings empty the DSN's message wins, which pins the order of the checks; the KEK
  // is reached only once a DSN is given.
  const struct {
    std::string dsn, kek, message;
  } cases[] = {
      {"", "", "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"", "k", "GATEWAY_POSTGRES_DSN is required: it is where the keys are"},
      {"host=x", "", "GATEWAY_AUTH_KEK: auth: a key encryption key is required to store secrets"},
  };
  for (const auto& c : cases) {
    auto got = newLookup(c.dsn, c.kek, logger);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
  // A DSN that is not empty passes the settings check, so this one fails later, when the store
  // parses it, and carries the prefix newLookup adds there.
  auto bad = newLookup("host='unterminated", "k", logger);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("open postgres: ")) << bad.error().Message();
  // An unreachable database is no reason not to start.
  EXPECT_TRUE(newLookup("host=127.0.0.1 port=1", "k", logger).has_value());
  // Failures at startup come back as results and are left to the caller to report; nothing is
  // logged.
  EXPECT_TRUE(lines.empty());
}

class LookupTest : public ::testing::Test {
 protected:
  // Stores a live key for app 'app' of organization 'org' and returns it. The secret is sealed
  // under `kek`, so passing another one makes a row that a lookup opened with "kek" finds but
  // cannot unseal. The app's insert tolerates an existing row, so a test may issue several keys.
  std::string Issue(const std::string& secret, const std::string& kek = "kek") {
    const std::string key = tessivo::auth::NewKey("live").value();
    const std::string sealed = tessivo::auth::NewSealer(kek).value().Seal(secret).value();
    const std::string hex = tessivo::test::ByteaLiteral(sealed);
    db.Query("INSERT INTO apps (id, organization_id) VALUES ('app', 'org') ON CONFLICT DO NOTHING");
    db.Query(
        "INSERT INTO api_keys (id, app_id, environment, secret_sealed, last4) "
        "VALUES ($1, 'app', 'live', $2::bytea, 'xxxx')",
        {key, hex});
    return key;
  }
  // GoogleTest builds a new fixture for every test, so each has its own; a KeyLookup local to a
  // test body is gone before this is destroyed.
  tessivo::test::PgSchema db;
};

TEST_F(LookupTest, OpensTheSecretAndRecordsTheUse) {
  std::vector<std::string> lines;
  auto keys = newLookup(db.DSN(), "kek", Capture(lines, tessivo::log::Level::Debug)).value();
  const std::string key = Issue("the secret");
  auto app = RunSync(keys->lookup({}, key));
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_EQ(app->Secret, "the secret");
  EXPECT_EQ(app->OrganizationID, "org");
  EXPECT_EQ(app->AppID, "app");
  // lookup awaits the touch before it returns, so the column can be read at once. A NULL reads
  // back as "<null>".
  EXPECT_NE(db.Query("SELECT last_used_at::text FROM api_keys WHERE id = $1", {key}).at(0),
            "<null>");

  // The second key is well formed but was never inserted, so the store is asked and answers that
  // there is none. Both get the same error, and the caller cannot tell them apart.
  for (const std::string& refused :
       {std::string("tsk_live_nope"), tessivo::auth::NewKey("live").value()}) {
    auto got = RunSync(keys->lookup({}, refused));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().SameAs(tessivo::auth::ErrUnauthenticated));
  }
  // An unknown key counts as an answer from the store, not as trouble, so even at debug level
  // nothing is logged.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(keys->closeStore().has_value());
}

TEST_F(LookupTest, ASecretUnderAnotherKekIsNotOpenedNorTouched) {
  std::vector<std::string> lines;
  auto keys = newLookup(db.DSN(), "kek", Capture(lines, tessivo::log::Level::Debug)).value();
  const std::string key = Issue("s", "another kek");
  auto got = RunSync(keys->lookup({}, key));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("unseal key " + key + ": auth: open secret: "))
      << got.error().Message();
  // The unseal error returns before the touch, so a key that could not be used is not marked as
  // used.
  EXPECT_EQ(db.Query("SELECT last_used_at::text FROM api_keys WHERE id = $1", {key}).at(0),
            "<null>");
}

// A failed touch never changes the lookup's result. Each is a debug record; touches that keep
// failing are a warning, once an interval, and the first that succeeds again says so.
TEST_F(LookupTest, FailedTouchesAreDebugRecordsAndOneWarning) {
  // Raising on UPDATE alone leaves reads working, so lookups succeed while every touch fails.
  // Inserts do not fire the trigger either, so Issue still works below.
  db.Query(
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'read only'; END $$ "
      "LANGUAGE plpgsql");
  db.Query(
      "CREATE TRIGGER refuse BEFORE UPDATE ON api_keys FOR EACH ROW EXECUTE FUNCTION refuse()");
  const std::string key = Issue("s");
  const std::string debug = "level=DEBUG msg=\"could not record key use\" key=" + key +
                            " error=\"store: touch api key: ERROR:  read only";
  const std::string warn =
      "level=WARN msg=\"key use not recorded\" error=\"store: touch api key: ERROR:  read only";
  // Each round opens its own KeyLookup, whose trouble logs start afresh, so the warning is due
  // again in the second round. Debug has to come first, because the Info round drops the trigger.
  for (const auto level : {tessivo::log::Level::Debug, tessivo::log::Level::Info}) {
    std::vector<std::string> lines;
    auto keys = newLookup(db.DSN(), "kek", Capture(lines, level)).value();
    for (int i = 0; i < 3; ++i) {
      auto app = RunSync(keys->lookup({}, key));
      ASSERT_TRUE(app.has_value());
    }
    if (level == tessivo::log::Level::Debug) {
      // Three failed touches give three debug records, plus one warning. The warning is second
      // because lookup writes the debug record before it reports the trouble.
      ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
      EXPECT_THAT(lines,
                  ::testing::ElementsAre(::testing::HasSubstr(debug), ::testing::HasSubstr(warn),
                                         ::testing::HasSubstr(debug), ::testing::HasSubstr(debug)));
    } else {
      EXPECT_THAT(lines, ::testing::ElementsAre(::testing::HasSubstr(warn)));
      // With the trigger gone the next touch succeeds, and that ends the trouble with a single
      // info record after the earlier warning.
      db.Query("DROP TRIGGER refuse ON api_keys");
      ASSERT_TRUE(RunSync(keys->lookup({}, key)).has_value());
      ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
      EXPECT_THAT(lines[1],
                  ::testing::HasSubstr("level=INFO msg=\"key use recorded again\" unrecorded="));
    }
  }
}

// Ids from the key store become header values of every forwarded request: one that would break
// a header line makes its key unservable, with an error record naming the key (never the secret).
TEST_F(LookupTest, IdsThatWouldBreakAHeaderLineAreNotServed) {
  // Each case spoils one column only. The app id is checked first, so the last two need a clean
  // one to reach the organization id; their app ids differ because the rows stay in the same
  // schema across the loop.
  const struct {
    std::string app, org, column;
  } cases[] = {
      {"app\r\nX-Injected: 1", "org", "app_id"},
      {"app-lf", "org\nX-Injected: 1", "organization_id"},
      {"app-cr", "org\r", "organization_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    std::vector<std::string> lines;
    auto keys = newLookup(db.DSN(), "kek", Capture(lines, tessivo::log::Level::Debug)).value();
    const std::string key = tessivo::auth::NewKey("live").value();
    const std::string sealed = tessivo::auth::NewSealer("kek").value().Seal("the secret").value();
    // Issue cannot be used here, as it fixes both ids.
    db.Query("INSERT INTO apps (id, organization_id) VALUES ($1, $2)", {c.app, c.org});
    db.Query(
        "INSERT INTO api_keys (id, app_id, environment, secret_sealed, last4) "
        "VALUES ($1, $2, 'live', $3::bytea, 'xxxx')",
        {key, c.app, tessivo::test::ByteaLiteral(sealed)});
    auto got = RunSync(keys->lookup({}, key));
    ASSERT_FALSE(got.has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR msg=\"key cannot be served\" key=" + key + " error=\"" +
                            c.column + " holds CR, LF or NUL\""),
              std::string::npos)
        << lines[0];
    // The ids are checked before the secret is opened, so it is not yet in the clear when the
    // record is written.
    EXPECT_EQ(lines[0].find("the secret"), std::string::npos);
    // The record includes the offending id as a field, so its CR or LF must come out escaped, or
    // one id could forge a second log line.
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);  // one line
    EXPECT_EQ(db.Query("SELECT last_used_at::text FROM api_keys WHERE id = $1", {key}).at(0),
              "<null>");
  }
}

}  // namespace
}  // namespace gateway
