/*
 * Drives libpq's non-blocking interface from coroutines, so that the thread isn't held while the
 * server works. Open completes the handshake and sets one session option; it and Prepare send
 * statements through Run, which flushes the statement and reads until libpq has no more results.
 * Each pause goes through Wait, which also applies the deadline. Failures after which the session
 * can't be relied on set broken_, and Reusable weighs that flag together with libpq's own state.
 * One statement must finish before the next is sent.
 */
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessivo/awaitable.hpp"
#include "tessivo/text.hpp"

namespace tessivo::store {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::posix::descriptor_base;

namespace {
using tessivo::kUseTuple;
}  // namespace

// libpq ends its messages with a newline, which the trim removes.
std::string PgMessage(const char* m) {
  return std::string(TrimSpace(m ? std::string_view(m) : std::string_view("unknown error")));
}

bool EndsSession(const PGresult* r) {
  // The plain severity field may be translated to the server's language; this one isn't, so it can
  // be compared.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

Connection::~Connection() { PQfinish(pg_); }

bool Connection::Reusable() const {
  // A connection left inside a transaction is refused too, as its next user would inherit that
  // transaction.
  return !broken_ && PQstatus(pg_) != CONNECTION_BAD && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

asio::awaitable<Status> Connection::Wait(descriptor_base::wait_type type, const Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  // Asked for again at each wait, because libpq may change sockets while connecting.
  const int fd = PQsocket(pg_);
  if (fd < 0) {
    broken_ = true;
    co_return Fail("connection has no socket");
  }
  LentSocket sd(ex, fd);
  boost::system::error_code ec;
  if (ctx.deadline) {
    asio::steady_timer timer(ex, *ctx.deadline);
    // Whichever ends first cancels the other; index 0 is the socket and index 1 the timer.
    auto which = co_await (sd->async_wait(type, kUseTuple) || timer.async_wait(kUseTuple));
    if (which.index() == 1) {
      broken_ = true;  // a statement may be in flight: the connection cannot be trusted
      co_return Fail("context deadline exceeded");
    }
    ec = std::get<0>(std::get<0>(which));
  } else {
    std::tie(ec) = co_await sd->async_wait(type, kUseTuple);
  }
  if (ec) {
    broken_ = true;
    co_return Fail(ec.message());
  }
  co_return Status{};
}

asio::awaitable<Result<ResultPtr>> Connection::Run(const Context& ctx, const Send& send) {
  if (send(pg_) != 1) {
    if (PQstatus(pg_) == CONNECTION_BAD) broken_ = true;
    co_return Fail(PgMessage(PQerrorMessage(pg_)));
  }
  for (;;) {
    // 0 means all is sent, 1 that some data is still queued and the socket must become writable
    // first.
    const int f = PQflush(pg_);
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      co_return Fail(PgMessage(PQerrorMessage(pg_)));
    }
    if (auto st = co_await Wait(descriptor_base::wait_write, ctx); !st) co_return Fail(st.error());
  }
  ResultPtr last(nullptr, PQclear);
  for (;;) {
    // PQgetResult would block the thread while libpq is busy, so input is consumed until it isn't.
    while (PQisBusy(pg_)) {
      if (auto st = co_await Wait(descriptor_base::wait_read, ctx); !st) co_return Fail(st.error());
      if (PQconsumeInput(pg_) != 1) {
        broken_ = true;
        co_return Fail(PgMessage(PQerrorMessage(pg_)));
      }
    }
    // Reading goes on to the null even after a failure, since libpq takes no new command before
    // it.
    PGresult* r = PQgetResult(pg_);
    if (r == nullptr) break;
    // Keep the first failure, else the last result.
    if (!last || PQresultStatus(last.get()) == PGRES_TUPLES_OK ||
        PQresultStatus(last.get()) == PGRES_COMMAND_OK) {
      last.reset(r);
    } else {
      PQclear(r);
    }
  }
  if (!last) co_return Fail("no result");
  const auto status = PQresultStatus(last.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // An ordinary SQL error leaves the session usable, so only a lost connection or a fatal
    // severity marks it broken.
    if (PQstatus(pg_) == CONNECTION_BAD || EndsSession(last.get())) broken_ = true;
    co_return Fail(PgMessage(PQresultErrorMessage(last.get())));
  }
  co_return std::move(last);
}

asio::awaitable<Status> Connection::Prepare(
    const Context& ctx, const std::vector<std::pair<std::string, std::string>>& statements) {
  for (const auto& [name, sql] : statements) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
    const Send send = [&name, &sql](PGconn* pg) {
      return PQsendPrepare(pg, name.c_str(), sql.c_str(), 0, nullptr);
    };
    auto r = co_await Run(ctx, send);
    if (!r) {
      // Some statements may be prepared and others not, so the connection must not be reused.
      broken_ = true;
      co_return Fail(Error::Wrap("prepare", r.error()));
    }
  }
  co_return Status{};
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::Open(const std::string& dsn,
                                                                      const Context& ctx) {
  PGconn* pg = PQconnectStart(dsn.c_str());
  if (pg == nullptr) co_return Fail("out of memory");
  // Owned from here on, so that each early return below closes it.
  std::unique_ptr<Connection> c(new Connection(pg));
  if (PQstatus(pg) == CONNECTION_BAD) co_return Fail(PgMessage(PQerrorMessage(pg)));
  // libpq wants the first wait to be for writing, before any call of PQconnectPoll.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return Fail(PgMessage(PQerrorMessage(pg)));
    auto waited = co_await c->Wait(
        st == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write,
        ctx);
    if (!waited) co_return Fail(waited.error());
    st = PQconnectPoll(pg);
  }
  if (PQsetnonblocking(pg, 1) != 0) co_return Fail(PgMessage(PQerrorMessage(pg)));
  // A server process whose client has gone (a statement given up at its deadline closes its
  // connection) then ends within a second, even while it waits for a lock, rather than holding
  // a backend until its statement is through. Servers before PostgreSQL 14 lack the setting and
  // go on without it.
  const Send check = [](PGconn* p) {
    return PQsendQuery(p, "SET client_connection_check_interval = 1000");
  };
  // A server's refusal of the setting is ignored; a connection broken on the way, as by the
  // deadline, is not.
  if (auto r = co_await c->Run(ctx, check); !r && c->broken_) co_return Fail(r.error());
  co_return std::move(c);
}

}  // namespace tessivo::store
