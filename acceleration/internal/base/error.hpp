// Errors as values for the programs: the client libraries' error type under this project's
// internal namespace.
#pragma once

#include "tessivo/error.hpp"

namespace accel {

using tessivo::Error;
using tessivo::Fail;
using tessivo::Is;
using tessivo::Result;
using tessivo::Status;

}  // namespace accel
