/*
 * Counts the CPUs this process may use, starting from the affinity mask and lowering it by a
 * control group quota. UsableCPUs passes the text of /proc/self/cgroup to CPUQuota, which picks
 * the v2 or v1 reader for each line and has LowestUp apply it to every directory from the mount
 * down to the process's group. A file that cannot be read or parsed becomes nullopt, meaning no
 * quota, so the count still comes out as at least 1.
 */
#include "cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessivo/text.hpp"

namespace gateway {
namespace {

namespace fs = std::filesystem;

// At most `limit` bytes of the file, trimmed of white space.
std::optional<std::string> ReadSmallFile(const fs::path& path, size_t limit = 256) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the limit sets the stream's fail bit, which is the normal case here;
  // gcount tells how much was really read.
  text.resize(static_cast<size_t>(in.gcount()));
  return std::string(tessivo::TrimASCII(text));
}

// The whole text must be one number: "max", an empty string, trailing characters and values beyond
// int64_t all give nullopt.
std::optional<int64_t> Integer(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A quota of `quota` microseconds in every `period`; none when either is not a positive number.
std::optional<double> Ratio(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

// cgroup v2: "max 100000" (no quota) or "150000 100000".
std::optional<double> V2Quota(const fs::path& dir) {
  const auto text = ReadSmallFile(dir / "cpu.max");
  if (!text) return std::nullopt;
  const size_t space = text->find(' ');
  if (space == std::string::npos) return std::nullopt;
  // "max" needs no case of its own: Integer refuses it, and Ratio then reports no quota.
  return Ratio(Integer(std::string_view(*text).substr(0, space)),
               Integer(std::string_view(*text).substr(space + 1)));
}

// cgroup v1: a quota of -1 is none.
std::optional<double> V1Quota(const fs::path& dir) {
  const auto quota = ReadSmallFile(dir / "cpu.cfs_quota_us");
  const auto period = ReadSmallFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return Ratio(Integer(*quota), Integer(*period));
}

// The lowest quota on the way from `dir` (a group under `base`) up to `base`.
template <class Read>
std::optional<double> LowestUp(const fs::path& base, std::string_view group, Read read) {
  // The group's path comes from the kernel; a ".." in it would leave the hierarchy.
  fs::path dir = base;
  std::vector<fs::path> dirs{dir};
  std::string part;
  std::istringstream parts{std::string(group)};
  // For "/a/b" the list becomes base, base/a and base/a/b; the empty part before the first slash
  // is skipped.
  while (std::getline(parts, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    dir /= part;
    dirs.push_back(dir);
  }
  std::optional<double> lowest;
  for (const auto& d : dirs) {
    // A parent's quota also binds its children, so a group allowed 4 CPUs under a parent allowed
    // 0.5 gets 0.5.
    if (const auto q = read(d); q && (!lowest || *q < *lowest)) lowest = q;
  }
  return lowest;
}

}  // namespace

std::optional<double> CPUQuota(std::string_view self_cgroup, const fs::path& root) {
  std::optional<double> lowest;
  auto take = [&lowest](std::optional<double> q) {
    if (q && (!lowest || *q < *lowest)) lowest = q;
  };
  // Lines read "ID:CONTROLLERS:PATH"; v2's is "0::PATH".
  for (std::string_view rest = self_cgroup; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t a = line.find(':');
    // A line without two colons is skipped. Only the first two split it, so a colon within the
    // path stays part of the path.
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) {
      take(LowestUp(root, path, V2Quota));
      continue;
    }
    bool cpu = false;
    for (std::string_view c = controllers; !c.empty();) {
      const size_t comma = c.find(',');
      // Compares whole names, so "cpuset" and "cpuacct" do not count as "cpu".
      cpu = cpu || c.substr(0, comma) == "cpu";
      c = comma == std::string_view::npos ? std::string_view() : c.substr(comma + 1);
    }
    if (!cpu) continue;
    for (const char* mount : {"cpu,cpuacct", "cpu"}) {
      if (fs::exists(root / mount)) {
        take(LowestUp(root / mount, path, V1Quota));
        // Stops at the first mount that exists, so one hierarchy reachable under both names is not
        // read twice.
        break;
      }
    }
  }
  return lowest;
}

CPUCount UsableCPUs() {
  CPUCount n;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    n.affinity = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  } else {
    // The call can fail where the kernel's mask is larger than cpu_set_t.
    n.affinity = std::max(1u, std::thread::hardware_concurrency());
  }
  n.usable = n.affinity;
  if (const auto self = ReadSmallFile("/proc/self/cgroup", 64 << 10)) {
    n.quota = CPUQuota(*self, "/sys/fs/cgroup");
  }
  if (n.quota) {
    const double up = std::ceil(*n.quota);
    // Compared as doubles before the cast, since converting a value too large for unsigned is
    // undefined. A quota of 1.5 on 8 CPUs gives 2.
    if (up < n.usable) n.usable = std::max(1u, static_cast<unsigned>(up));
  }
  return n;
}

}  // namespace gateway
