// Kept-alive connections to the router, one pool per event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "upstream_stream.hpp"

namespace gateway {

// One connection to the router, on the loop it was made on. While a request holds it, that
// request's task is its only user; while it sits in a pool, the pool is; while its TLS layer says
// goodbye, CloseUpstream's wait is. Whichever holds it last closes it (the socket closes with it
// at the latest).
struct UpstreamConn {
  explicit UpstreamConn(const boost::asio::any_io_executor& ex) : stream(ex) {}
  UpstreamStream stream;
  boost::beast::flat_buffer buffer;  // bytes read from the router and not yet consumed

  // The pool's bookkeeping.
  std::chrono::steady_clock::time_point idle_since;
  uint64_t watch = 0;  // which stay in the pool the pending watch belongs to
  bool idle = false;
  bool watched = false;  // this stay's watch has begun
  char peeked = 0;       // where the watch peeks; never read
};

// Closes a connection that is no longer wanted. A plain one closes at once. A TLS one first
// sends the router its close_notify, without waiting for the router's own: the write and the
// close run on the connection's loop, and the socket closes after kTlsGoodbye at the latest,
// whatever the router does. Never blocks.
void CloseUpstream(std::shared_ptr<UpstreamConn> conn);

inline constexpr std::chrono::milliseconds kTlsGoodbye{500};

// How long a connection sits in its pool before it is watched (see UpstreamPool).
inline constexpr std::chrono::milliseconds kWatchAfter{50};

// Idle connections of one event loop, by the upstream they lead to.
//
// The server owns one pool per event loop, made with the loop and destroyed before it (after the
// loop has stopped for good), which closes what it holds; each exchange on that loop is handed
// it. Used only from that loop's thread. Each idle connection is watched: a router that closes
// it (or sends anything unasked) has it removed and closed at once, so nothing lingers
// half-closed. A timer closes connections idle longer than the idle time-out even when no
// request comes. Nothing here blocks.
//
// Neither putting a connection back nor taking it makes a system call as a rule. Beginning a
// watch costs one (Asio tries the read at once, or re-registers the socket for a wait), so a
// connection is watched only once it has stayed idle kWatchAfter: under load connections come
// back into use long before, and cost nothing. Taking a connection trusts a watch that has not
// fired; one not yet watched is trusted as well for a request that may be sent again, since a
// router that closed it a moment before fails that exchange's first write or read, which the
// proxy's retry on a fresh connection covers. For any other request (`careful`) such a
// connection is first peeked at, once, without waiting.
class UpstreamPool {
 public:
  struct Limits {
    size_t max_idle;
    std::chrono::steady_clock::duration idle_timeout;
  };

  // A pool for the loop that runs `executor`.
  explicit UpstreamPool(boost::asio::any_io_executor executor);
  // Closes every idle connection. The loop must no longer run.
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The most recently used idle connection to `upstream` that is still open, or null. `careful`:
  // the request cannot be sent again, so a connection not yet watched is checked first.
  std::shared_ptr<UpstreamConn> Take(const std::string& upstream, bool careful = false);

  // Keeps `conn` for reuse, or closes it when the pool for `upstream` is full.
  void Put(const std::string& upstream, std::shared_ptr<UpstreamConn> conn, const Limits& limits);

  // Idle connections held for `upstream`.
  size_t IdleCount(const std::string& upstream) const;

 private:
  struct Idle {
    explicit Idle(const boost::asio::any_io_executor& ex) : reaper(ex), watcher(ex) {}
    std::vector<std::shared_ptr<UpstreamConn>> conns;  // oldest first
    std::chrono::steady_clock::duration timeout{};
    boost::asio::steady_timer reaper;
    boost::asio::steady_timer watcher;  // begins the watches that are due
    bool reaping = false;
    bool watching = false;  // the watcher waits
  };

  void Watch(Idle& idle, const std::shared_ptr<UpstreamConn>& conn);
  // Begins the watch of each connection idle kWatchAfter, then sleeps until the next is due.
  void WatchDue(Idle& idle);
  void Reap(Idle& idle);
  static void Drop(Idle& idle, const UpstreamConn* conn);

  boost::asio::any_io_executor executor_;
  std::map<std::string, std::unique_ptr<Idle>, std::less<>> pools_;
  uint64_t next_watch_ = 0;
};

}  // namespace gateway
