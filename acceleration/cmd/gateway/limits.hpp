// The process's open-file limit. A server holds a descriptor per client connection and per
// router connection, so the usual soft limit of 1024 would cap it far below what the host allows.
#pragma once

#include <sys/resource.h>

#include <optional>

#include "tessivo/error.hpp"

namespace gateway {

struct OpenFileLimit {
  rlim_t before = 0;  // the soft limit found at start
  rlim_t soft = 0;    // the soft limit the process runs with
  rlim_t hard = 0;
  std::optional<tessivo::Error> error;  // why it could not be raised; the process runs on
};

// Raises the soft RLIMIT_NOFILE to the hard limit (to the kernel's fs.nr_open when the hard
// limit is unlimited, which setrlimit would refuse). Called once at start, before any thread.
OpenFileLimit RaiseOpenFileLimit();

}  // namespace gateway
