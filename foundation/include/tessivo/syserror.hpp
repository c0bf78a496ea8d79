// Errors of system calls, worded "op path: reason" with the reason in lower case
// ("open /etc/x: permission denied").
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace tessivo {

inline Error SysError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string message(op);
  if (!path.empty()) message.append(" ").append(path);
  return Error(message + ": " + reason);
}

}  // namespace tessivo
