#include "upstream_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace gateway {

namespace asio = boost::asio;

void CloseUpstream(std::shared_ptr<UpstreamConn> conn) {
  auto& socket = conn->stream.socket();
  boost::system::error_code ec;
  UpstreamStream::Tls* tls = conn->stream.tls();
  if (!tls || !socket.is_open() || !SSL_is_init_finished(tls->native_handle())) {
    socket.close(ec);
    return;
  }
  // As if the router's close_notify had come: the shutdown then ends once ours is written.
  SSL_set_shutdown(tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
  auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), kTlsGoodbye);
  timer->async_wait([conn, timer](boost::system::error_code ec) {
    if (!ec) conn->stream.socket().cancel(ec);  // the write is stuck: give up on it
  });
  tls->async_shutdown([conn, timer](boost::system::error_code, size_t) {
    timer->cancel();
    boost::system::error_code ec;
    conn->stream.socket().close(ec);
  });
}

UpstreamPool::UpstreamPool(asio::any_io_executor executor) : executor_(std::move(executor)) {}

namespace {

// Whether an idle socket has nothing to read and no end: a peek that does not wait.
bool Quiet(UpstreamConn& conn) {
  char byte = 0;
  const ssize_t n = ::recv(conn.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<UpstreamConn> UpstreamPool::Take(const std::string& upstream, bool careful) {
  const auto it = pools_.find(upstream);
  if (it == pools_.end()) return nullptr;
  Idle& idle = *it->second;
  const auto now = std::chrono::steady_clock::now();
  while (!idle.conns.empty()) {
    std::shared_ptr<UpstreamConn> conn = std::move(idle.conns.back());
    idle.conns.pop_back();
    conn->idle = false;
    boost::system::error_code ec;
    if (conn->watched) {
      conn->stream.socket().cancel(ec);  // ends the watch; its completion finds the conn taken
    }
    if (now - conn->idle_since < idle.timeout && !conn->stream.TlsHoldsInput() &&
        (conn->watched || !careful || Quiet(*conn))) {
      return conn;
    }
    conn->stream.socket().close(ec);
  }
  return nullptr;
}

void UpstreamPool::Put(const std::string& upstream, std::shared_ptr<UpstreamConn> conn,
                       const Limits& limits) {
  auto it = pools_.find(upstream);
  if (it == pools_.end()) {
    it = pools_.emplace(upstream, std::make_unique<Idle>(executor_)).first;
  }
  Idle& idle = *it->second;
  idle.timeout = limits.idle_timeout;
  if (idle.conns.size() >= limits.max_idle || conn->buffer.size() > 0 ||
      conn->stream.TlsHoldsInput()) {
    CloseUpstream(std::move(conn));
    return;
  }
  conn->idle = true;
  conn->watched = false;
  conn->idle_since = std::chrono::steady_clock::now();
  conn->watch = ++next_watch_;
  idle.conns.push_back(std::move(conn));
  if (!idle.watching) {
    idle.watching = true;
    idle.watcher.expires_at(idle.conns.back()->idle_since + kWatchAfter);
    idle.watcher.async_wait([this, &idle](boost::system::error_code ec) {
      if (ec) return;  // the pool is going away
      WatchDue(idle);
    });
  }
  if (!idle.reaping) Reap(idle);
}

void UpstreamPool::WatchDue(Idle& idle) {
  const auto now = std::chrono::steady_clock::now();
  // The newest connections are the last; those not watched yet are among them.
  for (auto it = idle.conns.rbegin(); it != idle.conns.rend() && !(*it)->watched; ++it) {
    if (now - (*it)->idle_since >= kWatchAfter) Watch(idle, *it);
  }
  const auto pending =
      std::find_if(idle.conns.begin(), idle.conns.end(), [](const auto& c) { return !c->watched; });
  idle.watching = pending != idle.conns.end();
  if (!idle.watching) return;
  idle.watcher.expires_at((*pending)->idle_since + kWatchAfter);
  idle.watcher.async_wait([this, &idle](boost::system::error_code ec) {
    if (ec) return;  // the pool is going away
    WatchDue(idle);
  });
}

size_t UpstreamPool::IdleCount(const std::string& upstream) const {
  const auto it = pools_.find(upstream);
  return it == pools_.end() ? 0 : it->second->conns.size();
}

// A peek of one byte: peeking takes nothing from the socket. Any completion but a cancellation
// means closed, failed or unasked-for bytes.
void UpstreamPool::Watch(Idle& idle, const std::shared_ptr<UpstreamConn>& conn) {
  conn->watched = true;
  conn->stream.socket().async_receive(
      asio::buffer(&conn->peeked, 1), asio::socket_base::message_peek,
      [&idle, conn, watch = conn->watch](boost::system::error_code, std::size_t) {
        // Taken, or back for another stay: this watch is over.
        if (!conn->idle || conn->watch != watch) return;
        boost::system::error_code ec;
        conn->stream.socket().close(ec);
        Drop(idle, conn.get());
      });
}

// Closes the connections idle past the time-out, then sleeps until the oldest one left is due.
void UpstreamPool::Reap(Idle& idle) {
  const auto now = std::chrono::steady_clock::now();
  auto& conns = idle.conns;
  const auto fresh = std::find_if(conns.begin(), conns.end(), [&](const auto& c) {
    return now - c->idle_since < idle.timeout;
  });
  for (auto it = conns.begin(); it != fresh; ++it) {
    (*it)->idle = false;
    boost::system::error_code ec;
    if ((*it)->watched) (*it)->stream.socket().cancel(ec);  // ends the watch
    CloseUpstream(*it);
  }
  conns.erase(conns.begin(), fresh);
  idle.reaping = !conns.empty();
  if (!idle.reaping) return;
  idle.reaper.expires_at(conns.front()->idle_since + idle.timeout);
  idle.reaper.async_wait([this, &idle](boost::system::error_code ec) {
    if (ec) return;  // the pool is going away
    Reap(idle);
  });
}

void UpstreamPool::Drop(Idle& idle, const UpstreamConn* conn) {
  auto& conns = idle.conns;
  conns.erase(
      std::remove_if(conns.begin(), conns.end(), [conn](const auto& c) { return c.get() == conn; }),
      conns.end());
}

UpstreamPool::~UpstreamPool() {
  for (auto& [upstream, idle] : pools_) {
    boost::system::error_code ec;
    idle->reaper.cancel();
    idle->watcher.cancel();
    for (auto& conn : idle->conns) {
      conn->idle = false;
      conn->stream.socket().close(ec);  // the loop no longer runs: no goodbye
    }
    idle->conns.clear();
  }
}

}  // namespace gateway
