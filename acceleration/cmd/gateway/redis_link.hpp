// One connection to Redis for one event loop: connects (and reconnects, with backoff) by itself,
// runs one Lua script per call with EVALSHA, and never makes a caller wait longer than its budget.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

struct redisReply;  // hiredis's

namespace gateway {

// Where Redis is, from a URL of the form redis://[[user]:password@]host[:port][/db].
struct RedisTarget {
  std::string host;
  uint16_t port = 6379;
  std::string user;      // for an ACL user; empty: the default user
  std::string password;  // empty: no AUTH
  int64_t db = 0;
};

// Checks the URL: the scheme redis, a host, a decimal port from 1 to 65535, a database number
// from 0 up, no query or fragment. The error quotes the URL with its password masked.
tessivo::Result<RedisTarget> ParseRedisURL(std::string_view text);

struct RedisLinkOptions {
  RedisTarget target;
  std::string script;  // the Lua script that Eval runs
  // How long a call may wait for its answer before the caller is told there is none.
  std::chrono::steady_clock::duration budget = std::chrono::milliseconds(5);
  // Connecting, with AUTH, SELECT and SCRIPT LOAD, gives up after this long. Resolving the host
  // name comes before and is not counted: the system's resolver bounds it (resolv.conf).
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(1);
  // A connection whose oldest unanswered call is this old is given up and made anew.
  std::chrono::steady_clock::duration hung_after = std::chrono::seconds(1);
  // Waits between attempts to connect: the first, doubled after each failure up to the last.
  std::chrono::steady_clock::duration backoff_min = std::chrono::milliseconds(100);
  std::chrono::steady_clock::duration backoff_max = std::chrono::seconds(2);
};

// What Eval answers while no connection is ready and none has failed yet (the first attempt is
// still under way): nothing is wrong, Redis just is not there yet.
extern const tessivo::Error ErrRedisConnecting;

// Belongs to one event loop: its connection, its reader and writer and every call run there,
// and Start, Eval and Ready are called there only (Start also before the loop runs). The
// connection lives in the keeper task's frame, so it goes with the loop even when the link
// outlives it. Nothing blocks: the host name is resolved by Asio's resolver off the loop (as long
// as getaddrinfo takes: it cannot be cancelled, and connect_timeout starts after it).
//
// The link is destroyed on its loop's thread (whatever its tasks are doing: before the loop
// ran, while a call waits, between attempts to connect), or after its loop stopped for good
// (run() returned and is not called again; the loop may be destroyed before or after it). Its
// keeper and waiting calls hold the options and a shared flag of their own, and look at the
// flag before touching the link after each suspension: destroyed, the link closes its
// connection and ends the keeper's pause, so the keeper ends at the loop's next turn, and a
// waiting call is answered "redis: link closed".
//
// Calls are pipelined: those made while a write is out go together in the next one, and their
// answers come back in order. A caller that gives up (its budget passed) leaves its call in the
// line; the answer is read and dropped when it comes.
class RedisLink {
 public:
  struct Events {
    std::function<void()> ready;                        // a connection is ready
    std::function<void(const tessivo::Error&)> failed;  // an attempt failed, or a connection broke
  };

  RedisLink(boost::asio::any_io_executor loop, std::shared_ptr<const RedisLinkOptions> options,
            Events events = {});
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Starts the task that connects and keeps the link connected.
  void Start();
  bool Ready() const;

  // Runs the script on `key` with `args` (EVALSHA, or EVAL when Redis has lost the script) and
  // returns its integer answer; an error when there is no connection ready, the answer did not
  // come within the budget, or Redis answered with an error. `key` and `args` must stay valid
  // until the call returns.
  boost::asio::awaitable<tessivo::Result<long long>> Eval(std::string_view key,
                                                          std::span<const std::string> args);

 private:
  struct Call;
  struct Session;
  struct Lend;
  boost::asio::awaitable<void> Keep(std::shared_ptr<bool> alive,
                                    std::shared_ptr<const RedisLinkOptions> options);
  // These touch the session only, never the link.
  static boost::asio::awaitable<tessivo::Status> Open(
      Session& s, boost::asio::ip::tcp::resolver::results_type endpoints);
  static boost::asio::awaitable<void> ReadLoop(Session& s);
  static boost::asio::awaitable<void> WriteLoop(Session& s);
  static void Send(Session& s, const std::shared_ptr<Call>& call, bool by_sha);
  static void Answer(Session& s, ::redisReply* reply);
  static void Break(Session& s, const tessivo::Error& why);

  boost::asio::any_io_executor loop_;
  const std::shared_ptr<const RedisLinkOptions> options_;
  const Events events_;
  Session* session_ = nullptr;  // the keeper's current connection, while there is one
  boost::asio::steady_timer* pausing_ = nullptr;  // the keeper's pause between attempts
  std::optional<tessivo::Error> last_error_;
  std::shared_ptr<bool> alive_;  // down once the link is gone; the keeper and Eval check it
};

}  // namespace gateway
