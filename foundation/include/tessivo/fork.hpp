/// @file
/// Which process made an object: a child of fork() inherits the parent's objects but none of its
/// threads, so an object that relies on a thread of its own (an event loop, a reader) can ask
/// whether it was made before the fork and fail at once instead of waiting for that thread.
#pragma once

#include <cstdint>

#include "tessivo/export.hpp"

namespace tessivo {

/// A number that changes in a child process at each fork(): equal to the one an object noted when
/// it was made while the object is in the process that made it. Any thread; does not block.
TESSIVO_EXPORT std::uint64_t ForkGeneration();

}  // namespace tessivo
