#include "acceleration/internal/store/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "testing/pg.hpp"

namespace tessivo::store {
namespace {

namespace asio = boost::asio;
using tessivo::test::PgSchema;
using namespace std::chrono_literals;

// A statement without parameters, as a pipeline takes it (not as a simple query).
Send Sql(const char* sql) {
  return [sql](PGconn* pg) {
    return PQsendQueryParams(pg, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
  };
}

// How the connection goes, with callers waiting on it.
enum class Break {
  kConnectFails,           // the server cannot be reached
  kClosedWhileConnecting,  // Close while the connection is being made
  kClosedWithOneOut,       // Close while one statement runs and the others wait for the next batch
  kServerEndsTheSession,   // the backend is terminated while one runs and the others wait
};

struct Case {
  const char* name;
  Break how;
  const char* error;  // what every caller fails with (a prefix)
};

// Every caller queued on the pipeline when its connection breaks fails, once, with the error
// that broke it (never left to its deadline), and so does every later statement, at once.
TEST(Pipeline, CallersWaitingWhenTheConnectionBreaksFailWithItsError) {
  const Case cases[] = {
      {"connect fails", Break::kConnectFails,
       "connection to server at \"127.0.0.1\", port 1 failed"},
      {"closed while connecting", Break::kClosedWhileConnecting, "closed by the test"},
      {"closed with one out", Break::kClosedWithOneOut, "closed by the test"},
      {"server ends the session", Break::kServerEndsTheSession,
       "FATAL:  terminating connection due to administrator command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PgSchema db;
    const std::string dsn = c.how == Break::kConnectFails
                                ? std::string("host=127.0.0.1 port=1")
                                : db.DSN() + " application_name=" + db.Name();
    asio::io_context io;
    asio::steady_timer gate(io, asio::steady_timer::time_point::max());  // holds the connect
    auto pipeline = std::make_shared<Pipeline>(
        [&](Context ctx) -> asio::awaitable<Result<std::unique_ptr<Connection>>> {
          if (c.how == Break::kClosedWhileConnecting) {
            co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          co_return co_await Connection::Open(dsn, ctx);
        });
    const Context ctx{std::chrono::steady_clock::now() + 5s, {}};
    const bool one_out = c.how == Break::kClosedWithOneOut || c.how == Break::kServerEndsTheSession;

    std::vector<std::optional<Status>> got(4);
    int remaining = static_cast<int>(got.size());
    auto exec = [&](size_t i, const char* sql) {
      asio::co_spawn(
          io,
          [&, i, sql]() -> asio::awaitable<void> {
            auto r = co_await pipeline->Exec(ctx, Sql(sql), true);
            got[i] = r ? Status{} : Status(Fail(r.error()));
            --remaining;
          },
          asio::detached);
    };
    // Runs the loop until the peer shows the sleep running.
    auto until_sleeping = [&] {
      for (int i = 0; i < 500; ++i) {
        io.poll();
        if (db.Query("SELECT count(*)::text FROM pg_stat_activity WHERE application_name = $1 "
                     "AND state = 'active' AND query LIKE '%pg_sleep%'",
                     {db.Name()})
                .at(0) == "1") {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };

    if (one_out) {
      exec(0, "SELECT pg_sleep(30)");
      ASSERT_TRUE(until_sleeping());
      for (size_t i = 1; i < got.size(); ++i) exec(i, "SELECT 1");
      io.poll();  // the others are submitted; they wait for the next batch
    } else {
      for (size_t i = 0; i < got.size(); ++i) exec(i, "SELECT 1");
      io.poll();  // all wait for the connection
    }
    switch (c.how) {
      case Break::kConnectFails:
        break;
      case Break::kClosedWhileConnecting:
      case Break::kClosedWithOneOut:
        pipeline->Close(Error("closed by the test"));
        gate.cancel();
        break;
      case Break::kServerEndsTheSession:
        db.Query(
            "SELECT pg_terminate_backend(pid)::text FROM pg_stat_activity "
            "WHERE application_name = $1",
            {db.Name()});
        break;
    }
    while (remaining > 0 && io.run_one() > 0) {
    }

    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i].has_value()) << i;
      ASSERT_FALSE(got[i]->has_value()) << i;
      EXPECT_TRUE(got[i]->error().Message().starts_with(c.error))
          << i << ": " << got[i]->error().Message();
    }
    EXPECT_TRUE(pipeline->Broken());
    EXPECT_FALSE(pipeline->Open());
    std::optional<Result<ResultPtr>> later;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          later = co_await pipeline->Exec(ctx, Sql("SELECT 1"), true);
        },
        asio::detached);
    io.restart();  // the loop may have run out of work
    io.poll();
    ASSERT_TRUE(later.has_value()) << "a statement on a broken pipeline waits";
    ASSERT_FALSE(later->has_value());
    EXPECT_TRUE(later->error().Message().starts_with(c.error)) << later->error().Message();
  }
}

}  // namespace
}  // namespace tessivo::store
