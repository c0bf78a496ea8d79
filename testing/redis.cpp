/*
 * Runs a real redis-server as a child process and talks to it through hiredis. The constructor
 * picks a directory and a port once, and Start uses both again, so the server's URL stays the same
 * across Stop and Start. The process handle is the shared state: Start fills it, Stop empties it,
 * and pausing and resuming signal through it. Commands go over the network instead, each on a
 * fresh connection.
 */
#include "testing/redis.hpp"

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tessivo::test {

namespace {

// Binds with port 0, so the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning so that redis-server can bind the port
// itself.
unsigned short FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Recursive, so nested arrays flatten: [1, [2, nil]] becomes "1,2,<nil>", and an empty array
// becomes "".
std::string Text(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(r->integer);
    case REDIS_REPLY_NIL:
      return "<nil>";
    case REDIS_REPLY_ERROR:
      return "error: " + std::string(r->str, r->len);
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (size_t i = 0; i < r->elements; ++i) out += (i ? "," : "") + Text(r->element[i]);
      return out;
    }
    default:
      return std::string(r->str, r->len);
  }
}

}  // namespace

RedisServer::RedisServer() {
  char tmpl[] = "/tmp/tessivo-redis.XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = FreeLoopbackPort();
  Start();
}

RedisServer::~RedisServer() {
  // A frozen process does not act on SIGTERM until it is continued; without SIGCONT, Stop would
  // wait out its full time limit after a Pause.
  if (process_) {
    (void)process_->Signal(SIGCONT);
    Stop();
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::Start() {
  SpawnOptions options;
  options.argv = {"/usr/bin/redis-server",
                  "--port",
                  std::to_string(port_),
                  "--bind",
                  "127.0.0.1",
                  "--save",
                  "",
                  "--appendonly",
                  "no",
                  "--dir",
                  dir_,
                  "--daemonize",
                  "no"};
  process_ = std::make_unique<Process>(std::move(options));
  const auto ready = process_->WaitForLine(
      Stream::Stdout,
      [](std::string_view l) { return l.find("Ready to accept connections") != l.npos; },
      std::chrono::seconds(10));
  if (!ready)
    throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
}

void RedisServer::Stop() {
  if (!process_) return;
  (void)process_->Signal(SIGTERM);
  (void)process_->WaitExit(std::chrono::seconds(10));
  process_.reset();
}

void RedisServer::Pause() { (void)process_->Signal(SIGSTOP); }
void RedisServer::Resume() { (void)process_->Signal(SIGCONT); }

std::string RedisServer::Command(const std::vector<std::string>& argv) {
  // Limits the connect and, below, the wait for a reply. A paused server can still be connected
  // to, since the kernel completes the handshake; the command then returns "error: ..." when this
  // runs out.
  const timeval timeout{5, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, timeout);
  if (!c || c->err) {
    const std::string why = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw std::runtime_error("redis: connect: " + why);
  }
  redisSetTimeout(c, timeout);
  std::vector<const char*> args;
  std::vector<size_t> lengths;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lengths.data()));
  std::string out = reply ? Text(reply) : "error: " + std::string(c->errstr);
  if (reply) freeReplyObject(reply);
  redisFree(c);
  return out;
}

}  // namespace tessivo::test
