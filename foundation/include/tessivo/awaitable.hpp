// The completion token of the project's coroutines: an awaited operation hands back its error
// code (and its result) as a tuple, to be checked where it is awaited, instead of throwing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessivo {

inline constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tessivo
