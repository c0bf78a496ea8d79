// The metrics listener (GATEWAY_METRICS_ADDR): GET /metrics answers the exposition of the
// gateway's metrics; any other path is 404 and any other method 405.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "metrics.hpp"
#include "tessivo/error.hpp"
#include "tessivo/log.hpp"

namespace gateway {

// Belongs to the event loop it is made on (the gateway's loop 0): the acceptor and every scrape
// connection run there, beside that loop's proxy traffic. A scrape reads the shards of every loop
// without waiting on them (see Metrics::Render), so no loop waits for a scrape. Listen binds at
// once; accepting begins when the loop runs, and a failed accept is waited out and logged as the
// server's are (AcceptBackoff). Nothing here blocks.
class MetricsListener {
 public:
  MetricsListener(boost::asio::io_context::executor_type loop,
                  std::shared_ptr<const Metrics> metrics,
                  std::shared_ptr<tessivo::log::Logger> logger);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds and listens on `addr` (host:port); the error names the address and the step.
  tessivo::Status Listen(const std::string& addr);
  unsigned short Port() const { return port_; }

  // Stops accepting; a scrape in progress finishes. On the listener's loop.
  void Close();

 private:
  boost::asio::io_context::executor_type loop_;
  std::shared_ptr<const Metrics> metrics_;
  std::shared_ptr<tessivo::log::Logger> logger_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // shared with the accept task
  unsigned short port_ = 0;
};

}  // namespace gateway
