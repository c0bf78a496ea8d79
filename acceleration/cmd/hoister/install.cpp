#include "install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "tessivo/syserror.hpp"
#include "tessivo/text.hpp"

namespace hoister {
namespace {

using tessivo::Fail;
using tessivo::SysError;

std::string Hex(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

EVP_MD_CTX* NewSHA256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::string Finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return Hex(digest, len);
}

tessivo::Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Creates each missing directory of `dir` with 0755 (less the mask); existing ones are fine.
// std::filesystem::create_directories would make them 0777 less the mask.
tessivo::Status MakeDirs(const std::string& dir) {
  std::filesystem::path made;
  for (const auto& part : std::filesystem::path(dir)) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(SysError("mkdir", made.string(), err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

// Flushes a directory's entries (the rename) to stable storage.
tessivo::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("sync", dir, err));
  return {};
}

// The temporary file's name: the destination's base name, ".", then this many decimal digits
// at most (a random number below 10^10).
constexpr size_t kTempDigits = 10;

// Linux follows at most this many links in one path.
constexpr int kMaxLinks = 40;

bool IsTemporaryName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || name.size() <= base.size() + 1 || name[base.size()] != '.') {
    return false;
  }
  const std::string_view digits = name.substr(base.size() + 1);
  return digits.size() <= kTempDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What LockTemporary found.
constexpr int kTaken = -2;     // a sweep took the file for a leftover: try another name
constexpr int kUnlocked = -1;  // the file system cannot lock it: go on without the lock

// Opens the just-created temporary file `temp` (written through `fd`) once more, read-only, and
// takes the exclusive lock that marks it alive. A sweep may have found the file between its
// creation and this lock; then it holds the lock or has removed the name, and this name is given
// up. Returns the locked descriptor, kTaken or kUnlocked.
int LockTemporary(const std::string& temp, int fd) {
  const int lock = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0) return errno == ENOENT ? kTaken : kUnlocked;
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock);
    return err == EWOULDBLOCK ? kTaken : kUnlocked;
  }
  struct stat ours {
  }, named{};
  if (::fstat(fd, &ours) != 0 || ::stat(temp.c_str(), &named) != 0 || !SameFile(ours, named)) {
    ::close(lock);
    return kTaken;
  }
  return lock;
}

}  // namespace

tessivo::Result<std::string> InstallPath(const std::string& dest) {
  std::string path = dest;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    // Missing or unreadable: the install itself says what is wrong there.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0) return Fail(SysError("readlink", path, errno));
    if (static_cast<size_t>(n) == sizeof target)
      return Fail(SysError("readlink", path, ENAMETOOLONG));
    const std::string_view to(target, static_cast<size_t>(n));
    if (to.starts_with('/')) {
      path = std::string(to);
    } else {
      const std::string dir = std::filesystem::path(path).parent_path().string();
      path = dir.empty() ? std::string(to) : dir + "/" + std::string(to);
    }
  }
  return Fail(SysError("follow", dest, ELOOP));
}

Swept RemoveStaleTemporaries(const std::string& dest) {
  Swept swept;
  const std::filesystem::path d(dest);
  const std::string dir = d.parent_path().string();
  const std::string base = d.filename().string();
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) {
    if (errno != ENOENT && errno != ENOTDIR) {
      swept.failed.emplace_back(dir, SysError("open", dir, errno));
    }
    return swept;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    if (IsTemporaryName(e->d_name, base)) names.emplace_back(e->d_name);
  }
  ::closedir(listing);

  for (const auto& name : names) {
    const std::string path = (dir.empty() ? "" : dir + "/") + name;
    // Not a link, not a device or a pipe to hang on: only a regular file of ours qualifies.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    // A running install holds its file's lock; whoever cannot take it leaves the file alone.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        SameFile(held, named)) {
      if (::unlink(path.c_str()) == 0) {
        swept.removed.push_back(path);
      } else if (errno != ENOENT) {
        swept.failed.emplace_back(path, SysError("remove", path, errno));
      }
    }
    ::close(fd);
  }
  return swept;
}

tessivo::Status (*SyncDirectory)(const std::string& dir) = SyncDir;

bool SameDigest(std::string_view a, std::string_view b) { return tessivo::EqualFoldASCII(a, b); }

tessivo::Result<std::string> hashOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(NewSHA256(), EVP_MD_CTX_free);
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Finish(ctx.get());
}

Install::Install(std::string dest, std::string temp, int fd, int lock_fd)
    : dest_(std::move(dest)),
      temp_(std::move(temp)),
      fd_(fd),
      lock_fd_(lock_fd),
      sha_(NewSHA256()) {}

Install::Install(Install&& other) noexcept
    : dest_(std::move(other.dest_)),
      temp_(std::move(other.temp_)),
      fd_(other.fd_),
      lock_fd_(other.lock_fd_),
      sha_(other.sha_) {
  other.fd_ = -1;
  other.lock_fd_ = -1;
  other.sha_ = nullptr;
  other.temp_.clear();
}

Install::~Install() { Discard(); }

void Install::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());  // after a rename nothing is left under it
  temp_.clear();
  // The lock goes last: until the name is gone, a sweep must not take the file for a leftover.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  if (sha_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(sha_));
  sha_ = nullptr;
}

tessivo::Result<Install> Install::Begin(const std::string& dest) {
  const std::filesystem::path d(dest);
  const std::string dir = d.parent_path().string();
  if (auto st = MakeDirs(dir); !st) {
    return Fail(tessivo::Error::Wrap("make the destination directory", st.error()));
  }
  const std::string base = (dir.empty() ? "" : dir + "/") + d.filename().string() + ".";
  for (int attempt = 0;; ++attempt) {
    unsigned long long r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    const std::string temp = base + std::to_string(r % 10'000'000'000ULL);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST || attempt >= 100) {
        return Fail(tessivo::Error::Wrap("create a temporary file", SysError("open", temp, errno)));
      }
      continue;
    }
    const int lock = LockTemporary(temp, fd);
    if (lock == kTaken) {  // the sweep that took it removes it
      ::close(fd);
      if (attempt >= 100) {
        return Fail(
            tessivo::Error::Wrap("create a temporary file", SysError("lock", temp, EWOULDBLOCK)));
      }
      continue;
    }
    return Install(dest, temp, fd, lock);
  }
}

tessivo::Status Install::Write(const char* data, size_t size) {
  if (auto st = WriteAll(fd_, data, size, temp_); !st) return st;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(sha_), data, size);
  return {};
}

tessivo::Result<Installed> Install::Commit(std::string_view expected, mode_t mode) {
  const std::string got = Finish(static_cast<EVP_MD_CTX*>(sha_));
  if (!SameDigest(got, expected)) {
    return Fail("is " + got + ", not the " + std::string(expected) + " its sidecar names");
  }
  if (::fchmod(fd_, mode) != 0) {
    return Fail(tessivo::Error::Wrap("set the file mode", SysError("chmod", temp_, errno)));
  }
  // The verified bytes reach stable storage before the name does, and the name before we
  // report success: a power loss around the install must not leave an empty or partial binary.
  if (::fsync(fd_) != 0) {
    return Fail(tessivo::Error::Wrap("close the temporary file", SysError("sync", temp_, errno)));
  }
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    return Fail(tessivo::Error::Wrap("close the temporary file", SysError("close", temp_, errno)));
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) {
    return Fail(
        tessivo::Error::Wrap("install at " + dest_, SysError("rename " + temp_, dest_, errno)));
  }
  temp_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // nothing is left under the temporary name to guard
  lock_fd_ = -1;
  // The binary is in place from here on: a directory that cannot be flushed is worth a
  // warning, not a failure that would leave the new binary without its version record.
  Installed done;
  const std::string dir = std::filesystem::path(dest_).parent_path().string();
  if (auto st = SyncDirectory(dir); !st) done.unflushed = st.error();
  return done;
}

tessivo::Result<Installed> install(const Source& source, const std::string& dest,
                                   std::string_view expected, mode_t mode) {
  auto in = Install::Begin(dest);
  if (!in) return Fail(in.error());
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  for (;;) {
    auto n = source(buf.get(), 64 * 1024);
    if (!n) return Fail(tessivo::Error::Wrap("download", n.error()));
    if (*n == 0) break;
    if (auto st = in->Write(buf.get(), *n); !st)
      return Fail(tessivo::Error::Wrap("download", st.error()));
  }
  return in->Commit(expected, mode);
}

tessivo::Status WriteVersion(const std::string& dest, std::string_view version) {
  const std::string path = dest + ".version";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  auto st = WriteAll(fd, version.data(), version.size(), path);
  if (::close(fd) != 0 && st) return Fail(SysError("close", path, errno));
  return st;
}

}  // namespace hoister
