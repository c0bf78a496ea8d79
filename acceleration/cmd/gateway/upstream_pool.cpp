#include "upstream_pool.hpp"

#include <algorithm>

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
  tls->async_shutdown([conn, timer](boost::system::error_code) {
    timer->cancel();
    boost::system::error_code ec;
    conn->stream.socket().close(ec);
  });
}

UpstreamPool::UpstreamPool(asio::any_io_executor executor) : executor_(std::move(executor)) {}

std::shared_ptr<UpstreamConn> UpstreamPool::Take(const std::string& upstream) {
  const auto it = pools_.find(upstream);
  if (it == pools_.end()) return nullptr;
  Idle& idle = *it->second;
  const auto now = std::chrono::steady_clock::now();
  while (!idle.conns.empty()) {
    std::shared_ptr<UpstreamConn> conn = std::move(idle.conns.back());
    idle.conns.pop_back();
    conn->idle = false;
    boost::system::error_code ec;
    conn->stream.socket().cancel(ec);  // ends the watch; its completion finds the connection taken
    if (now - conn->idle_since < idle.timeout && !conn->stream.TlsHoldsInput()) return conn;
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
  conn->idle_since = std::chrono::steady_clock::now();
  conn->watch = ++next_watch_;
  Watch(idle, conn);
  idle.conns.push_back(std::move(conn));
  if (!idle.reaping) Reap(idle);
}

size_t UpstreamPool::IdleCount(const std::string& upstream) const {
  const auto it = pools_.find(upstream);
  return it == pools_.end() ? 0 : it->second->conns.size();
}

// A peek of one byte rather than a wait for readability: Asio re-registers a socket with epoll
// for every wait it starts, but starts a read without a system call when the last read drained
// the socket (as reading the router's answer does), so the watch costs nothing until the router
// closes or sends. Peeking takes nothing from the socket. Any completion but a cancellation
// means closed, failed or unasked-for bytes.
void UpstreamPool::Watch(Idle& idle, const std::shared_ptr<UpstreamConn>& conn) {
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
    (*it)->stream.socket().cancel(ec);  // ends the watch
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
    for (auto& conn : idle->conns) {
      conn->idle = false;
      conn->stream.socket().close(ec);  // the loop no longer runs: no goodbye
    }
    idle->conns.clear();
  }
}

}  // namespace gateway
