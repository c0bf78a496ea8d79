// What a client sends before its body, as the gateway's server takes it: the whole head read
// first under the size limit, then parsed with the same limit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "head.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr size_t kLimit = 1024;  // small, so that the limit is met often

asio::awaitable<void> Serve(beast::test::stream& stream) {
  beast::flat_buffer buffer;
  const gateway::HeadRead head = co_await gateway::ReadWholeHead(stream, buffer, kLimit);
  if (head.status != gateway::HeadStatus::kComplete) co_return;

  const auto bytes = buffer.data();
  const std::string_view data(static_cast<const char*>(bytes.data()), bytes.size());
  const size_t end = gateway::HeadEnd(data, 0);
  if (end == std::string_view::npos || end > kLimit + 4) std::abort();

  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kLimit));
  parser.body_limit(boost::none);
  auto [ec, n] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (!ec && !parser.is_header_done()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The scan may start anywhere before the end without missing it.
  const size_t whole = gateway::HeadEnd(text, 0);
  if (whole != std::string_view::npos) {
    if (whole > size || whole < 2 || text[whole - 1] != '\n') std::abort();
    (void)gateway::LinesFit(text.substr(0, whole));
  }

  asio::io_context ioc;
  beast::test::stream stream(ioc);
  stream.read_size(7);  // arriving in small pieces, so that the head spans many reads
  stream.append(text);
  stream.close_remote();
  asio::co_spawn(ioc, Serve(stream), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ioc.run();
  return 0;
}
