/*
 * Checks the quota search on control group trees written to a temporary directory, and the
 * affinity count on a thread's real mask. CPUQuota takes its root as a parameter, so each case can
 * lay out its own files, while UsableCPUs reads the running system and is held only to what is
 * true on any machine.
 */
#include "cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace gateway {
namespace {

namespace fs = std::filesystem;

struct QuotaCase {
  const char* name;
  const char* self_cgroup;
  std::vector<std::pair<std::string, std::string>> files;  // under the root: path, text
  std::optional<double> quota;
};

TEST(CPUQuota, TheLowestQuotaOnTheWayUpTheProcesssGroup) {
  const QuotaCase cases[] = {
      {"v2 without a quota", "0::/svc\n", {{"svc/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 quota of one and a half", "0::/svc\n", {{"svc/cpu.max", "150000 100000\n"}}, 1.5},
      {"v2 parent lower than its child",
       "0::/a/b\n",
       {{"a/cpu.max", "50000 100000"}, {"a/b/cpu.max", "400000 100000"}},
       0.5},
      {"v2 the process at the root", "0::/\n", {{"cpu.max", "300000 100000"}}, 3},
      {"v1 cpu,cpuacct",
       "12:cpu,cpuacct:/docker/x\n0::/\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}},
       2},
      {"v1 a quota of -1 is none",
       "3:cpu:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "-1"}, {"cpu/x/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"v1 lines of other controllers are not read",
       "4:memory:/x\n",
       {{"cpu/x/cpu.cfs_quota_us", "100000"}, {"cpu/x/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"a path that climbs out is not followed",
       "0::/../outside\n",
       {{"outside/cpu.max", "100000 100000"}},
       std::nullopt},
      {"malformed and zero quotas set none",
       "0::/a/b\n",
       {{"a/cpu.max", "100000"}, {"a/b/cpu.max", "0 100000"}},
       std::nullopt},
      {"no files", "0::/nothing\n", {}, std::nullopt},
  };
  // The process ID keeps test runs at the same time out of each other's trees.
  const fs::path base = fs::temp_directory_path() / ("cpus-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each case, or a quota file left by the one before could be found.
    fs::remove_all(base);
    const fs::path root = base / "root";
    fs::create_directories(root);
    for (const auto& [path, text] : c.files) {
      fs::create_directories((root / path).parent_path());
      // The temporary stream is closed at the end of the statement, so the text is on file before
      // CPUQuota reads it.
      std::ofstream(root / path) << text;
    }
    EXPECT_EQ(CPUQuota(c.self_cgroup, root), c.quota);
  }
  fs::remove_all(base);
}

// The mask is the calling thread's: a thread held to one CPU counts one.
TEST(UsableCPUs, FollowTheAffinityMask) {
  unsigned counted = 0;
  // A thread of its own takes the narrowed mask, so the rest of the test process keeps its CPUs. A
  // failed ASSERT leaves only the lambda; `counted` then stays 0 and the check after the join
  // fails.
  std::thread([&counted] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof one, &one), 0);
    // CPU 0 may be outside the allowed set, so the thread is held to the first CPU that is in it.
    int first = 0;
    while (!CPU_ISSET(first, &one)) ++first;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    counted = UsableCPUs().affinity;
  }).join();
  EXPECT_EQ(counted, 1u);
  EXPECT_GE(UsableCPUs().usable, 1u);
}

}  // namespace
}  // namespace gateway
