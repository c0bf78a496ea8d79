#include "limits.hpp"

#include <cerrno>
#include <fstream>

#include "tessivo/syserror.hpp"

namespace gateway {
namespace {

// fs.nr_open, the most descriptors a process may be allowed; 1 Mi (the kernel's default) when
// it cannot be read.
rlim_t KernelOpenMax() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long v = 0;
  if (in >> v && v > 0) return static_cast<rlim_t>(v);
  return 1 << 20;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  OpenFileLimit out;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = tessivo::SysError("getrlimit", "RLIMIT_NOFILE", errno);
    return out;
  }
  out.before = out.soft = lim.rlim_cur;
  out.hard = lim.rlim_max;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) want = KernelOpenMax();
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return out;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    out.error = tessivo::SysError("setrlimit", "RLIMIT_NOFILE", errno);
    return out;
  }
  out.soft = want;
  return out;
}

}  // namespace gateway
