#include "head.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string_view>

namespace gateway {
namespace {

std::string_view View(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// The length of the head including its blank line, or npos while incomplete.
size_t HeadEnd(std::string_view data, size_t from) {
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

bool LinesFit(std::string_view head) {
  // The start line is not a field; every other line must fit one.
  size_t start = head.find('\n');
  while (start != std::string_view::npos && start + 1 < head.size()) {
    const size_t end = head.find('\n', start + 1);
    const size_t len = (end == std::string_view::npos ? head.size() : end) - start - 1;
    if (len > kMaxFieldLine) return false;
    start = end;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<HeadRead> ReadWholeHead(boost::beast::tcp_stream& stream,
                                               boost::beast::flat_buffer& buffer, size_t limit) {
  HeadRead result{HeadStatus::kComplete, {}, 0};
  size_t scanned = 0;
  for (;;) {
    const std::string_view data = View(buffer);
    const size_t end = HeadEnd(data, scanned);
    if (end != std::string_view::npos) {
      if (end > limit + 4 || !LinesFit(data.substr(0, end))) result.status = HeadStatus::kTooLarge;
      co_return result;
    }
    if (data.size() > limit) {
      result.status = HeadStatus::kTooLarge;
      co_return result;
    }
    scanned = data.size() >= 3 ? data.size() - 3 : 0;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(16 * 1024),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    result.read += n;
    if (ec) {
      result.status = HeadStatus::kFailed;
      result.error = ec;
      co_return result;
    }
  }
}

}  // namespace gateway
