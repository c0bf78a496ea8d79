#include "acceleration/internal/store/store.hpp"
#include "tessivo/run_sync.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "testing/eventually.hpp"
#include "testing/pg.hpp"

namespace tessivo::store {
namespace {

namespace asio = boost::asio;
using tessivo::test::PgSchema;
using namespace std::chrono_literals;

using tessivo::RunSync;

// Runs the loop until the tasks counted in `remaining` have finished. The loop does not run
// dry by itself: an open connection keeps reading.
void RunUntilDone(asio::io_context& io, const int& remaining) {
  while (remaining > 0 && io.run_one() > 0) {
  }
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(db.DSN());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store = *s;
  }
  void AddKey(const std::string& id, const std::string& app, const std::string& extra_cols = "",
              const std::string& extra_vals = "") {
    db.Query("INSERT INTO api_keys (id, app_id, environment, secret_sealed, kek_version, last4" +
                 extra_cols + ") VALUES ($1, $2, 'live', '\\x00ff'::bytea, 7, 'abcd'" + extra_vals +
                 ")",
             {id, app});
  }
  // An operator's session of its own, left open after `statements` (a transaction, say); null,
  // with the test failed, when one fails. Closing it ends whatever it still holds.
  struct Finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, Finish> Operator(std::initializer_list<const char*> statements) {
    std::unique_ptr<PGconn, Finish> op(PQconnectdb(db.DSN().c_str()));
    if (PQstatus(op.get()) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(op.get());
      return nullptr;
    }
    for (const char* sql : statements) {
      PGresult* r = PQexec(op.get(), sql);
      const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(op.get());
        return nullptr;
      }
    }
    return op;
  }
  std::string LastUsed(const std::string& id) {
    return db.Query("SELECT last_used_at::text FROM api_keys WHERE id = $1", {id}).at(0);
  }

  PgSchema db;
  std::shared_ptr<Store> store;
};

TEST_F(StoreTest, OpenChecksTheDSN) {
  EXPECT_EQ(Store::Open("").error().Message(), "store: dsn is required");
  EXPECT_FALSE(Store::Open("host='unterminated").has_value());
  // Nothing connects until the first query: an unreachable server opens fine.
  EXPECT_TRUE(Store::Open("host=127.0.0.1 port=1").has_value());
}

TEST_F(StoreTest, WhichKeysAreLive) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('app-1', 'org-1')");
  AddKey("live", "app-1");
  AddKey("future-expiry", "app-1", ", expires_at", ", now() + interval '1 hour'");
  AddKey("expired", "app-1", ", expires_at", ", now() - interval '1 millisecond'");
  AddKey("revoked-in-future", "app-1", ", revoked_at", ", now() + interval '1 day'");
  AddKey("orphan", "no-such-app");

  for (const char* id : {"live", "future-expiry"}) {
    auto owner = RunSync(store->LiveAPIKey({}, id));
    ASSERT_TRUE(owner.has_value()) << id << ": " << owner.error().Message();
    EXPECT_EQ(owner->AppID, "app-1");
    EXPECT_EQ(owner->OrganizationID, "org-1");
    EXPECT_EQ(owner->Sealed, std::string("\x00\xff", 2));
    EXPECT_EQ(owner->KEKVersion, 7);
  }
  for (const char* id : {"expired", "revoked-in-future", "orphan", "unknown"}) {
    auto owner = RunSync(store->LiveAPIKey({}, id));
    ASSERT_FALSE(owner.has_value()) << id;
    EXPECT_TRUE(owner.error().SameAs(ErrNoAPIKey)) << id << ": " << owner.error().Message();
  }
  // Input is bound, never spliced into the statement.
  EXPECT_TRUE(RunSync(store->LiveAPIKey({}, "x' OR '1'='1")).error().SameAs(ErrNoAPIKey));
}

TEST_F(StoreTest, TouchWritesAtMostOncePerInterval) {
  AddKey("k", "app");
  EXPECT_EQ(LastUsed("k"), "<null>");
  ASSERT_TRUE(RunSync(store->TouchAPIKey({}, "k", 1min)).has_value());
  const std::string first = LastUsed("k");
  EXPECT_NE(first, "<null>");

  db.Query("UPDATE api_keys SET last_used_at = now() - interval '30 seconds' WHERE id = 'k'");
  const std::string thirty = LastUsed("k");
  ASSERT_TRUE(RunSync(store->TouchAPIKey({}, "k", 1min)).has_value());
  EXPECT_EQ(LastUsed("k"), thirty);

  db.Query("UPDATE api_keys SET last_used_at = now() - interval '61 seconds' WHERE id = 'k'");
  const std::string old = LastUsed("k");
  ASSERT_TRUE(RunSync(store->TouchAPIKey({}, "k", 1min)).has_value());
  EXPECT_NE(LastUsed("k"), old);
  // A key without a row is no failure.
  EXPECT_TRUE(RunSync(store->TouchAPIKey({}, "none", 1min)).has_value());
}

// An operator's open transaction holding a key's row: the touch of that key goes by without
// waiting for the lock, the lookups and touches of other keys stay quick, and no server process
// is left waiting on the lock.
TEST_F(StoreTest, ATouchSkipsARowLockedElsewhere) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('app', 'org')");
  AddKey("held", "app");
  AddKey("free", "app");
  const auto op = Operator({"BEGIN", "UPDATE api_keys SET name = 'renamed' WHERE id = 'held'"});
  ASSERT_TRUE(op);
  const auto soon = [] { return tessivo::Context{std::chrono::steady_clock::now() + 3s, {}}; };
  EXPECT_TRUE(RunSync(store->TouchAPIKey(soon(), "held", 1min)).has_value());
  EXPECT_TRUE(RunSync(store->LiveAPIKey(soon(), "free")).has_value());
  EXPECT_TRUE(RunSync(store->TouchAPIKey(soon(), "free", 1min)).has_value());
  EXPECT_NE(LastUsed("free"), "<null>");
  EXPECT_EQ(db.Query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                     "AND query LIKE 'UPDATE api_keys AS k SET last_used_at%'"),
            std::vector<std::string>{"0"});
  PQclear(PQexec(op.get(), "ROLLBACK"));
  EXPECT_EQ(LastUsed("held"), "<null>");  // skipped, not queued
}

// A statement given up at its deadline leaves no server process behind: a lookup that waits on
// a table an operator holds ends at its deadline, and its server process soon after, while the
// operator's transaction is still open.
TEST_F(StoreTest, AStatementGivenUpAtItsDeadlineLeavesNoServerProcessWaiting) {
  AddKey("k", "app");
  const auto op = Operator({"BEGIN", "LOCK TABLE api_keys IN ACCESS EXCLUSIVE MODE"});
  ASSERT_TRUE(op);
  auto got = RunSync(store->LiveAPIKey({std::chrono::steady_clock::now() + 1s, {}}, "k"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "store: live api key: context deadline exceeded");
  auto waiting = [&] {
    return db.Query(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND query LIKE 'SELECT k.app_id%'");
  };
  EXPECT_TRUE(tessivo::test::Eventually([&] { return waiting() == std::vector<std::string>{"0"}; }))
      << waiting().at(0) << " still waiting";
  PQclear(PQexec(op.get(), "ROLLBACK"));
}

TEST_F(StoreTest, FailuresAreWrapped) {
  auto down = Store::Open("host=127.0.0.1 port=1 connect_timeout=2").value();
  auto live = RunSync(down->LiveAPIKey({}, "k"));
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().Message().starts_with("store: live api key: "))
      << live.error().Message();
  EXPECT_FALSE(Is(live.error(), ErrNoAPIKey));
  auto touch = RunSync(down->TouchAPIKey({}, "k", 1min));
  EXPECT_TRUE(touch.error().Message().starts_with("store: touch api key: "));
  EXPECT_EQ(down->OpenConnections(), 0u);
}

TEST_F(StoreTest, PoolStaysBoundedUnderConcurrency) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('a', 'o')");
  AddKey("k", "a");
  auto bounded = Store::Open(db.DSN(), {2}).value();
  asio::io_context io;
  int ok = 0, remaining = 40;
  size_t most = 0;
  for (int i = 0; i < 40; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await bounded->LiveAPIKey({}, "k");
          most = std::max(most, bounded->OpenConnections());
          if (r) ++ok;
          --remaining;
        },
        asio::detached);
  }
  RunUntilDone(io, remaining);
  EXPECT_EQ(ok, 40);
  EXPECT_LE(most, 2u);
}

// Concurrent lookups share round trips; one that the server refuses fails alone.
TEST_F(StoreTest, AFailingStatementDoesNotFailItsNeighbours) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('a', 'o')");
  AddKey("k", "a");
  auto shared = Store::Open(db.DSN(), {1}).value();
  asio::io_context io;
  int ok = 0, refused = 0, remaining = 60;
  for (int i = 0; i < 60; ++i) {
    const bool bad = i % 6 == 5;  // not UTF-8: the server refuses the parameter
    asio::co_spawn(
        io,
        [&, bad]() -> asio::awaitable<void> {
          std::string key = bad ? "\xff\xfe" : "k";
          auto r = co_await shared->LiveAPIKey({}, key);
          if (bad) {
            refused += !r && r.error().Message().starts_with("store: live api key: ERROR:") ? 1 : 0;
          } else {
            ok += r ? 1 : 0;
          }
          --remaining;
        },
        asio::detached);
  }
  RunUntilDone(io, remaining);
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(refused, 10);
}

// A batch is one transaction: a write whose transaction failed after it ran was rolled back,
// so it must run again rather than report a use it did not record.
TEST_F(StoreTest, AWriteRolledBackWithItsBatchRunsAgain) {
  for (int i = 0; i < 10; ++i) AddKey("k" + std::to_string(i), "a");
  auto shared = Store::Open(db.DSN(), {1}).value();
  asio::io_context io;
  int ok = 0, refused = 0, remaining = 0;
  for (int i = 0; i < 10; ++i) {
    // Each bad key (not UTF-8, refused by the server) sorts after the good ones, so it fails
    // in the same transaction after their writes.
    for (const std::string& key : {"k" + std::to_string(i), "\xff" + std::to_string(i)}) {
      ++remaining;
      asio::co_spawn(
          io,
          [&, key]() -> asio::awaitable<void> {
            auto r = co_await shared->TouchAPIKey({}, key, 1min);
            if (key[0] == 'k') {
              ok += r ? 1 : 0;
            } else {
              refused +=
                  !r && r.error().Message().starts_with("store: touch api key: ERROR:") ? 1 : 0;
            }
            --remaining;
          },
          asio::detached);
    }
  }
  RunUntilDone(io, remaining);
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(refused, 10);
  for (int i = 0; i < 10; ++i) EXPECT_NE(LastUsed("k" + std::to_string(i)), "<null>") << i;
}

// Two connections' batches write the same rows, submitted in opposite orders: each batch takes
// its rows in one order, so neither waits on the other in a cycle (which the server would end
// after a second by failing one of them).
TEST_F(StoreTest, BatchesOnTwoConnectionsDoNotDeadlock) {
  std::vector<std::string> keys;
  for (int i = 0; i < 20; ++i) keys.push_back("k" + std::to_string(100 + i));
  for (const auto& k : keys) AddKey(k, "a");
  auto one = Store::Open(db.DSN(), {1}).value();
  auto two = Store::Open(db.DSN(), {1}).value();
  for (int round = 0; round < 5; ++round) {
    db.Query("UPDATE api_keys SET last_used_at = NULL");
    std::atomic<int> failed = 0;
    auto touch_all = [&](std::shared_ptr<Store> store, bool reversed) {
      asio::io_context io;
      int remaining = static_cast<int>(keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        const std::string key = keys[reversed ? keys.size() - 1 - i : i];
        asio::co_spawn(
            io,
            [&, key]() -> asio::awaitable<void> {
              if (!co_await store->TouchAPIKey({}, key, 1min)) ++failed;
              --remaining;
            },
            asio::detached);
      }
      RunUntilDone(io, remaining);
    };
    const auto start = std::chrono::steady_clock::now();
    { std::jthread a(touch_all, one, false), b(touch_all, two, true); }
    EXPECT_EQ(failed, 0) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms) << "round " << round;
  }
  EXPECT_EQ(db.Query("SELECT count(*)::text FROM api_keys WHERE last_used_at IS NULL").at(0), "0");
}

TEST_F(StoreTest, WaitingForAConnectionEndsAtTheDeadline) {
  // A server that accepts connections and never answers holds the only connection.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto single =
      Store::Open("host=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port()), {1})
          .value();
  std::optional<Status> first, second;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await single->Ping({std::chrono::steady_clock::now() + 1500ms, {}});
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        second = co_await single->Ping({std::chrono::steady_clock::now() + 100ms, {}});
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().Message(), "store: ping: no free connection before the deadline");
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().Message(), "store: ping: context deadline exceeded");
  EXPECT_EQ(single->OpenConnections(), 0u);
}

TEST_F(StoreTest, AKeyLookupEndsAtItsDeadlineWhenTheServerIsSilent) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto store =
      Store::Open("host=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port())).value();
  std::optional<Result<APIKeyOwner>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await store->LiveAPIKey({std::chrono::steady_clock::now() + 200ms, {}}, "k");
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && !got->has_value());
  EXPECT_EQ(got->error().Message(), "store: live api key: context deadline exceeded");
  EXPECT_EQ(store->OpenConnections(), 0u);
}

TEST_F(StoreTest, ABrokenConnectionIsReplaced) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('a', 'o')");
  AddKey("k", "a");
  auto tagged = Store::Open(db.DSN() + " application_name=" + db.Name(), {1}).value();
  // One event loop throughout, as in the gateway: the connection outlives each lookup.
  asio::io_context io;
  int remaining = 1;
  std::optional<Result<APIKeyOwner>> first;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        first = co_await tagged->LiveAPIKey({}, "k");
        --remaining;
      },
      asio::detached);
  RunUntilDone(io, remaining);
  ASSERT_TRUE(first && first->has_value());
  const auto killed = db.Query(
      "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE application_name = $1",
      {db.Name()});
  ASSERT_EQ(killed.size(), 1u);
  std::this_thread::sleep_for(100ms);
  // The pipelined connection is dead; the lookup goes through on a new one.
  std::optional<Result<APIKeyOwner>> again;
  remaining = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        again = co_await tagged->LiveAPIKey({}, "k");
        --remaining;
      },
      asio::detached);
  RunUntilDone(io, remaining);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value()) << again->error().Message();
  EXPECT_EQ(tagged->OpenConnections(), 1u);
}

// The server ended every session (it restarted, say): a statement whose connection had served
// before goes again on a fresh one, as often as its kind may need. An operator statement may
// meet every pooled connection stale in turn; a hot one only its loop's pipe.
TEST_F(StoreTest, AStatementGoesAgainPastEveryStaleConnection) {
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('a', 'o')");
  AddKey("k", "a");
  // Three pooled connections besides the pipes (one per core).
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  auto tagged = Store::Open(db.DSN() + " application_name=" + db.Name(), {cores + 3}).value();
  struct Case {
    const char* name;
    std::function<asio::awaitable<Status>()> run;
    int concurrent;  // how many run at once to open the connections first
  };
  const Case cases[] = {
      {"operator", [&]() -> asio::awaitable<Status> { co_return co_await tagged->Ping({}); }, 3},
      {"hot",
       [&]() -> asio::awaitable<Status> {
         auto r = co_await tagged->LiveAPIKey({}, "k");
         co_return r ? Status{} : Status(Fail(r.error()));
       },
       3},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int failed = 0, remaining = c.concurrent;
    io.restart();  // the loop runs out of work when no pipe reads
    for (int i = 0; i < c.concurrent; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            failed += (co_await c.run()) ? 0 : 1;
            --remaining;
          },
          asio::detached);
    }
    RunUntilDone(io, remaining);
    ASSERT_EQ(failed, 0);
    const size_t open = tagged->OpenConnections();
    const auto killed = db.Query(
        "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity WHERE application_name = $1",
        {db.Name()});
    ASSERT_EQ(killed.size(), open);
    std::this_thread::sleep_for(100ms);
    std::optional<Status> again;
    remaining = 1;
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          again = co_await c.run();
          --remaining;
        },
        asio::detached);
    RunUntilDone(io, remaining);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->has_value()) << again->error().Message();
  }
}

// Each event loop bound to a pipe has that pipelined connection to itself; loops never bound
// share the first.
TEST_F(StoreTest, BoundLoopsHaveAPipeEach) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one pipe per core: one core";
  db.Query("INSERT INTO apps (id, organization_id) VALUES ('a', 'o')");
  AddKey("k", "a");
  struct Case {
    const char* name;
    std::vector<int> bind;  // each loop's pipe; -1: not bound
    size_t connections;
  };
  const Case cases[] = {
      {"bound apart", {0, 1}, 2},
      {"bound together", {1, 1}, 1},
      {"not bound", {-1, -1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store::Open(db.DSN() + " application_name=" + db.Name(), {2}).value();
    std::vector<std::unique_ptr<asio::io_context>> loops;
    for (const int pipe : c.bind) {
      loops.push_back(std::make_unique<asio::io_context>());
      if (pipe >= 0) store->BindLoop(*loops.back(), static_cast<size_t>(pipe));
    }
    std::atomic<int> ok = 0, done = 0;
    {
      // Each loop on a thread of its own, as in the gateway: a shared pipe's reader runs on one
      // of them.
      std::vector<std::jthread> threads;
      for (auto& loop : loops) {
        asio::co_spawn(
            *loop,
            [&]() -> asio::awaitable<void> {
              ok += (co_await store->LiveAPIKey({}, "k")) ? 1 : 0;
              ++done;
            },
            asio::detached);
        threads.emplace_back([&loop] { loop->run(); });
      }
      for (int i = 0; i < 1000 && done < static_cast<int>(loops.size()); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(ok, static_cast<int>(loops.size()));
      EXPECT_EQ(store->OpenConnections(), c.connections);
      EXPECT_EQ(db.Query("SELECT count(*)::text FROM pg_stat_activity WHERE application_name = $1",
                         {db.Name()})
                    .at(0),
                std::to_string(c.connections));
      EXPECT_TRUE(store->Close());
      for (auto& loop : loops) loop->stop();
    }
    loops.clear();
    // Closed connections leave the server's list once their loops are gone.
    for (int i = 0; i < 100 && db.Query("SELECT count(*)::text FROM pg_stat_activity "
                                        "WHERE application_name = $1",
                                        {db.Name()})
                                       .at(0) != "0";
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace
}  // namespace tessivo::store
