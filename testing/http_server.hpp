// A small HTTP/1.1 server on 127.0.0.1 for tests, built from a handler: one thread per
// connection, every request answered by the handler with raw response bytes, everything it sees
// recorded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessivo::test {

// The server owns its listener, the thread that accepts on it, every accepted connection and the
// thread that serves it; each connection is closed once, by its thread. The handler runs on the
// connection's thread (several at once when clients connect in parallel). The test thread that
// made the server calls the rest: URL and Snapshot do not block; WaitUntil blocks up to ten
// seconds; the destructor shuts the listener and every open connection down and joins every
// thread, so a handler that never returns holds it up.
class HttpServer {
 public:
  // The raw response for one raw request (head and body); none to leave the request unanswered
  // until the client goes away.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string URL() const;

  struct Stats {
    std::vector<std::string> requests;  // raw, in arrival order
    int connections = 0;                // accepted so far
    int responses_written = 0;          // answers sent in full
    int clean_closes = 0;               // connections the client closed after reading all
    int reset_closes = 0;               // connections that ended in an error (a reset)
  };
  Stats Snapshot();

  // Waits (up to ten seconds, so that a fault fails instead of hanging) until `done` holds.
  bool WaitUntil(const std::function<bool(const Stats&)>& done);

  // A response with a Content-Length.
  static std::string Reply(std::string_view status_line, std::string_view content_type,
                           std::string_view body);

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  Stats stats_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tessivo::test
