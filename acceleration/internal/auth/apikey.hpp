// API key text: "tsk_" + "live"|"test" + "_" + 16 hex digits + 8 lower-case hex digits of the
// CRC-32 (IEEE) of those 16 characters.
#pragma once

#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace tessivo::auth {

// True only for a key in the format above. Never touches the key store.
bool ValidKey(std::string_view key);

// A fresh key for the environment "live" or "test", its random part from the system's CSPRNG.
Result<std::string> NewKey(std::string_view environment);

}  // namespace tessivo::auth
