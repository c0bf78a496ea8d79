// A request-scoped context: an optional deadline and a cancellation token.
#pragma once

#include "tessivo/context.hpp"

namespace accel {

using tessivo::Context;

}  // namespace accel
