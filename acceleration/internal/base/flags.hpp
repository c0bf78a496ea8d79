// The command-line flag parser under this project's internal namespace.
#pragma once

#include "tessivo/flags.hpp"

namespace accel {

using tessivo::FlagSet;
using tessivo::FormatDuration;
using tessivo::ParseDuration;
using tessivo::ParseFlagInt;

}  // namespace accel
