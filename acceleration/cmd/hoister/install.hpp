// The installer's file side: the digest of an installed file, and the verified atomic install
// of a new one beside it (temporary file, hash while writing, verify, mode, flush, rename).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessivo/error.hpp"

namespace hoister {

// SHA-256 of the file's content as 64 lower-case hexadecimal digits.
tessivo::Result<std::string> hashOf(const std::string& path);

// Whether two hexadecimal digests are the same, whatever the case of their digits: a sidecar
// may be written in upper case, as sum tools accept.
bool SameDigest(std::string_view a, std::string_view b);

// What a finished install has to report: the binary is at its destination, but the directory
// entry may not have reached stable storage.
struct Installed {
  std::optional<tessivo::Error> unflushed;  // why the directory could not be flushed
};

// Flushes a directory's entries to stable storage. Tests point it elsewhere to make the flush
// fail, which no real directory can be made to do on demand.
extern tessivo::Status (*SyncDirectory)(const std::string& dir);

// Where an install at `dest` puts the binary. A destination that is a symbolic link is followed,
// link after link, to the path it finally names (which need not exist yet): the binary is
// installed there and the link stays, just as the skip check reads through it. A relative link
// is taken from the link's own directory.
tessivo::Result<std::string> InstallPath(const std::string& dest);

// An install in progress: bytes are written to a temporary file beside `dest` and hashed as
// they arrive; Commit verifies, sets the mode and renames the file into place. Whatever
// happens, the temporary file is gone once the object is.
//
// Owns the temporary file's name and two descriptors of it: one to write, and a read-only one
// that holds an exclusive flock(2) for as long as the name is in use, which tells a later run's
// sweep (RemoveStaleTemporaries) that this file is alive. Both are closed once, by Commit or by
// the destructor; the name is removed by the destructor unless Commit renamed it.
class Install {
 public:
  // Creates the destination's directory (0755, parents included) and the temporary file.
  static tessivo::Result<Install> Begin(const std::string& dest);
  Install(Install&& other) noexcept;
  Install& operator=(Install&&) = delete;
  ~Install();

  // Appends bytes to the temporary file and the digest.
  tessivo::Status Write(const char* data, size_t size);

  // Closes the file, checks the digest against `expected`, sets `mode`, flushes the file to
  // stable storage, renames it to the destination and flushes the directory. Once the rename
  // has happened the install stands: a failed directory flush is reported in the result.
  tessivo::Result<Installed> Commit(std::string_view expected, mode_t mode);

  const std::string& TempPath() const { return temp_; }

 private:
  Install(std::string dest, std::string temp, int fd, int lock_fd);
  void Discard();

  std::string dest_, temp_;
  int fd_ = -1;          // written to; closed before the rename
  int lock_fd_ = -1;     // read-only, holds the lock; closed after the rename
  void* sha_ = nullptr;  // EVP_MD_CTX
};

// What a sweep of stale temporary files did.
struct Swept {
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, tessivo::Error>> failed;  // path, why
};

// Removes the temporary files that earlier installs at `dest` left behind when they were stopped
// before they could clean up (a kill, a power loss): the regular files beside `dest`, owned by
// this user, named as Install names them (the base name of `dest`, ".", one to ten decimal
// digits), that no running install holds locked. Anything else there is left alone.
Swept RemoveStaleTemporaries(const std::string& dest);

// Pulls the body: fills `buf` with up to `cap` bytes and returns how many, 0 at the end.
using Source = std::function<tessivo::Result<size_t>(char* buf, size_t cap)>;

// Installs the body of `source` at `dest` when its SHA-256 is `expected`.
tessivo::Result<Installed> install(const Source& source, const std::string& dest,
                                   std::string_view expected, mode_t mode);

// Writes the version record: exactly `version`, no line end, at `dest` + ".version".
tessivo::Status WriteVersion(const std::string& dest, std::string_view version);

}  // namespace hoister
