/*
 * Cuts a process off from real name service by giving it private namespaces and a DNS socket that
 * swallows queries. EnterSilentResolver works in a fixed order: namespaces, identity maps, private
 * mounts, loopback, socket, then the bind over the resolver's configuration. Each step reports
 * failure as text, with an empty string meaning success. RunWithSilentResolver does this in a
 * forked child, so the caller keeps its own network and mounts.
 */
#include "testing/resolver/silent.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tessivo::test {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes before testing the stream, because buffered text may reach the kernel only then, and a
// refused write would otherwise go unnoticed.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    why = Errno("reading the flags of lo");
  } else {
    req.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) why = Errno("bringing lo up");
  }
  ::close(fd);
  return why;
}

}  // namespace

std::string EnterSilentResolver() {
  // Read before unshare: inside a new user namespace the ids appear unmapped until the maps are
  // written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  int flags = CLONE_NEWNS | CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) return Errno("unshare");
  if (uid != 0) {
    // Without privileges, the kernel refuses a gid_map write until setgroups is denied, so this
    // comes first.
    WriteFile("/proc/self/setgroups", "deny");
    // Maps a single id: for uid 1000 the line is "0 1000 1", making that user root inside the
    // namespace only.
    if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return "writing the user namespace's maps failed";
    }
  }
  // Private first, so that the bind below stays in this namespace.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making the mounts private");
  }
  if (auto why = LoopbackUp(); !why.empty()) return why;

  // An open socket matters: with nothing bound to the port, queries would be refused at once
  // instead of timing out.
  const int dns = ::socket(AF_INET, SOCK_DGRAM, 0);  // kept open, never read
  if (dns < 0) return Errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(dns, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Errno("binding 127.0.0.1:53");
  }

  char path[] = "/tmp/silent-resolv-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return Errno("mkstemp");
  ::close(fd);
  const bool written =
      WriteFile(path, "nameserver 127.0.0.1\noptions timeout:30 attempts:1 single-request\n");
  std::string why;
  if (!written) {
    why = "writing the resolver's configuration failed";
  } else if (::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    why = Errno("binding over /etc/resolv.conf");
  }
  ::unlink(path);  // the bind keeps the file
  return why;
}

int RunWithSilentResolver(const std::function<int()>& body) {
  // Empties the stdio buffers before forking, or pending output would be written by both
  // processes.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 125;
  if (pid == 0) {
    if (auto why = EnterSilentResolver(); !why.empty()) {
      std::fprintf(stderr, "silent resolver: %s\n", why.c_str());
      std::fflush(stderr);
      ::_exit(125);
    }
    // Only the low eight bits reach the parent, so a body returning 256 is seen as 0.
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

}  // namespace tessivo::test
