#include "install.hpp"

#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Linux follows at most this many links in one path.
constexpr int kMaxLinks = 40;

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
    if (static_cast<size_t>(n) == sizeof target) return Fail(SysError("readlink", path, ENAMETOOLONG));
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

tessivo::Status (*syncDirectory)(const std::string& dir) = SyncDir;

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

Install::Install(std::string dest, std::string temp, int fd)
    : dest_(std::move(dest)), temp_(std::move(temp)), fd_(fd), sha_(NewSHA256()) {}

Install::Install(Install&& other) noexcept
    : dest_(std::move(other.dest_)), temp_(std::move(other.temp_)), fd_(other.fd_), sha_(other.sha_) {
  other.fd_ = -1;
  other.sha_ = nullptr;
  other.temp_.clear();
}

Install::~Install() { Discard(); }

void Install::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());  // after a rename nothing is left under it
  temp_.clear();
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
    if (fd >= 0) return Install(dest, temp, fd);
    if (errno != EEXIST || attempt >= 100) {
      return Fail(tessivo::Error::Wrap("create a temporary file", SysError("open", temp, errno)));
    }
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
    return Fail(tessivo::Error::Wrap("install at " + dest_,
                                   SysError("rename " + temp_, dest_, errno)));
  }
  temp_.clear();
  // The binary is in place from here on: a directory that cannot be flushed is worth a
  // warning, not a failure that would leave the new binary without its version record.
  Installed done;
  const std::string dir = std::filesystem::path(dest_).parent_path().string();
  if (auto st = syncDirectory(dir); !st) done.unflushed = st.error();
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
    if (auto st = in->Write(buf.get(), *n); !st) return Fail(tessivo::Error::Wrap("download", st.error()));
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
