// One PostgreSQL connection, libpq in non-blocking mode, driven by an Asio event loop.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/context.hpp"
#include "tessivo/error.hpp"

namespace tessivo::store {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Hands one statement to libpq (PQsendQuery and its kin); 1 on success, as libpq answers.
using Send = std::function<int(PGconn*)>;

// libpq's message for a failure, without its trailing newline.
std::string PgMessage(const char* m);

// An error the server ends the session with (it is shutting down, the backend was terminated):
// the connection is done for even before libpq has seen it close.
bool EndsSession(const PGresult* r);

// The connection's socket, lent to an event loop: Asio waits on it but never closes it. The
// descriptor goes back (is released) when this is destroyed, which must come before libpq
// closes it.
class LentSocket {
 public:
  LentSocket(const boost::asio::any_io_executor& ex, int fd) : sd_(ex, fd) {}
  ~LentSocket() { sd_.release(); }
  LentSocket(const LentSocket&) = delete;
  LentSocket& operator=(const LentSocket&) = delete;
  boost::asio::posix::stream_descriptor& operator*() { return sd_; }
  boost::asio::posix::stream_descriptor* operator->() { return &sd_; }

 private:
  boost::asio::posix::stream_descriptor sd_;
};

// Owns one PGconn and closes it (PQfinish) exactly once, when destroyed. It has no event loop
// of its own: each call that waits runs on the caller's loop, and one caller at a time uses the
// connection (a pool lease's holder, or the pipeline that owns it). Nothing here blocks: every
// wait is a wait on the socket's readiness.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects under the context's deadline; the connection comes back in non-blocking mode.
  static boost::asio::awaitable<Result<std::unique_ptr<Connection>>> Open(const std::string& dsn,
                                                                          const Context& ctx);

  // Sends one statement with `send` and collects its result: the first failure, else the last
  // result. `send` is kept by reference: it must outlive the wait.
  boost::asio::awaitable<Result<ResultPtr>> Run(const Context& ctx, const Send& send);

  // Prepares each (name, SQL) in turn. A connection left half-prepared would fail a statement
  // later: on a failure it is marked broken.
  boost::asio::awaitable<Status> Prepare(
      const Context& ctx, const std::vector<std::pair<std::string, std::string>>& statements);

  // Waits until the socket is ready, or the context ends (which marks the connection broken: a
  // statement may be in flight).
  boost::asio::awaitable<Status> Wait(boost::asio::posix::descriptor_base::wait_type type,
                                      const Context& ctx);

  PGconn* pg() const { return pg_; }

  // Found unfit for further use: a failure left it in an unknown state.
  bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Fit to serve the next statement: not broken, still connected, no transaction open.
  bool Reusable() const;

 private:
  explicit Connection(PGconn* pg) : pg_(pg) {}

  PGconn* const pg_;
  bool broken_ = false;
};

}  // namespace tessivo::store
