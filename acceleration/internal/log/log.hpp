// The structured logger under this project's internal namespace.
#pragma once

#include "tessivo/log.hpp"

namespace accel {

namespace log = tessivo::log;

}  // namespace accel
