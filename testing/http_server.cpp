/*
 * Serves a handler's answers over loopback and counts what happens on the connections. The
 * acceptor thread gives each accepted descriptor a Serve thread, which gathers bytes until a whole
 * request is there, records it, calls the handler and sends the answer. mu_ guards the statistics
 * and the open descriptors, and changed_ wakes WaitUntil after a request, an answer or a close.
 * Destruction ends the acceptor first, so that no connection can be added while the others are
 * shut down and joined.
 */
#include "testing/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace tessivo::test {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Content-Length of a request head, or 0.
std::size_t ContentLength(std::string_view head) {
  const std::string lower = Lower(head);
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: the line break, the name and the colon. stoul skips the
  // space that may follow.
  return std::stoul(lower.substr(at + 17));
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("http server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpServer::~HttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // This only shuts down, which wakes a blocked recv; Serve closes the descriptor itself. The
    // lock is released before the joins, because Serve needs it to finish.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string HttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

HttpServer::Stats HttpServer::Snapshot() {
  std::lock_guard lock(mu_);
  return stats_;
}

bool HttpServer::WaitUntil(const std::function<bool(const Stats&)>& done) {
  std::unique_lock lock(mu_);
  // done runs with mu_ held, so it must not call Snapshot.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(stats_); });
}

std::string HttpServer::Reply(std::string_view status_line, std::string_view content_type,
                              std::string_view body) {
  std::string out = "HTTP/1.1 " + std::string(status_line) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

void HttpServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mu_);
    ++stats_.connections;
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Answers requests until the client closes the connection, then records how it ended.
void HttpServer::Serve(int fd) {
  std::string buffer;
  char chunk[16384];
  bool reset = false;
  for (;;) {
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // head_end + 2 keeps the line break of the last header line in the head. With head_end 40
      // and a body of 5 bytes, total is 40 + 4 + 5 = 49.
      const std::size_t total = head_end + 4 + ContentLength(buffer.substr(0, head_end + 2));
      if (buffer.size() >= total) {
        const std::string request = buffer.substr(0, total);
        // Bytes after this request stay in the buffer as the start of the next, and the continue
        // below looks at them before reading again.
        buffer.erase(0, total);
        {
          std::lock_guard lock(mu_);
          stats_.requests.push_back(request);
        }
        changed_.notify_all();
        // Called without the lock, so that handlers can run in parallel and may call Snapshot.
        if (auto response = handler_(request)) {
          std::size_t sent = 0;
          while (sent < response->size()) {
            const ssize_t n =
                ::send(fd, response->data() + sent, response->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          if (sent == response->size()) {
            std::lock_guard lock(mu_);
            ++stats_.responses_written;
          }
          changed_.notify_all();
        }
        continue;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      reset = true;
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    ++(reset ? stats_.reset_closes : stats_.clean_closes);
    // Removed and closed under one lock, so the destructor cannot shut down a number that the
    // system has already given to something else.
    std::erase(open_fds_, fd);
    ::close(fd);
  }
  changed_.notify_all();
}

}  // namespace tessivo::test
