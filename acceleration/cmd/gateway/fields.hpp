// The header fields of the messages the gateway relays, in blocks that each loop's thread keeps
// for them: every request parses, sets and drops a dozen fields.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <string>

#include "tessivo/block_cache.hpp"

namespace gateway {

template <class T>
using PoolAllocator = tessivo::PoolAllocator<T>;
// The same types as authentication's request.
using Fields = boost::beast::http::basic_fields<PoolAllocator<char>>;
using RequestHeader = boost::beast::http::request_header<Fields>;
using ResponseHeader = boost::beast::http::response_header<Fields>;

// A head as written out, in the same blocks.
using HeadText = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;

}  // namespace gateway
