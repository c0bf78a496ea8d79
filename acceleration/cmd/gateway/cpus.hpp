// How many CPUs this process may use, as a container-aware runtime counts them: the CPUs of its
// affinity mask, lowered by a CPU quota of its control group (cgroup v2 "cpu.max", or v1's
// "cpu.cfs_quota_us" over "cpu.cfs_period_us"), rounded up. The gateway runs one event loop per
// CPU counted here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace gateway {

struct CPUCount {
  unsigned affinity = 1;        // CPUs in the affinity mask (at least 1)
  std::optional<double> quota;  // CPUs' worth of time per period, when a group sets a quota
  unsigned usable = 1;          // the lower of the two, the quota rounded up (at least 1)
};

// The quota over every group from the process's own up to the root, the lowest one, or nullopt
// when none sets one. `self_cgroup` is the text of /proc/self/cgroup; `root` is where the
// hierarchy is mounted (/sys/fs/cgroup; a v1 controller's under root/cpu or root/cpu,cpuacct).
// Files that are missing or unreadable set no quota.
std::optional<double> CPUQuota(std::string_view self_cgroup, const std::filesystem::path& root);

// The count for this process.
CPUCount UsableCPUs();

}  // namespace gateway
