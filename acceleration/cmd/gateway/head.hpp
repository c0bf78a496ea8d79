// Reading a message head whole before it is parsed, so that what the parser cannot hold is
// refused as an answer rather than met as an exception.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace gateway {

enum class HeadStatus {
  kComplete,  // the buffer holds the whole head
  kTooLarge,  // over the size limit, or a line longer than a header field may be
  kFailed,    // the stream failed or ended first; see the error
};

struct HeadRead {
  HeadStatus status;
  boost::system::error_code error;
  size_t read = 0;  // bytes read from the stream by this call
};

// Reads from `stream` into `buffer` until it holds a complete head (up to the blank line), at
// most `limit` bytes of it, then checks each line's length.
boost::asio::awaitable<HeadRead> ReadWholeHead(boost::beast::tcp_stream& stream,
                                               boost::beast::flat_buffer& buffer, size_t limit);

// Longest header line the parser can store (its fields are limited to 16-bit sizes).
inline constexpr size_t kMaxFieldLine = 65533;

}  // namespace gateway
