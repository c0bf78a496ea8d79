// The text helpers under this project's internal namespace.
#pragma once

#include "tessivo/text.hpp"

namespace accel {

using tessivo::EqualFoldASCII;
using tessivo::HasNonPrintable;
using tessivo::IsSpace;
using tessivo::Quote;
using tessivo::ToLowerASCII;
using tessivo::TrimSpace;

}  // namespace accel
