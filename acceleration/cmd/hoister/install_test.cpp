/*
 * Runs the installer against real files, giving each test a fresh temporary directory. A scripted
 * source feeds install() a body whose SHA-256 is known, or breaks off partway; the tests then
 * check the destination, its mode, the error text and whatever else lies beside it. The sweep test
 * drives an install by hand instead, so that a sweep can run while that install is still open.
 * Tests that change process-wide state, the umask or the flush hook, restore it before asserting,
 * because a failed ASSERT returns from the test at once.
 */
#include "install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessivo/syserror.hpp"

namespace hoister {
namespace {

namespace fs = std::filesystem;

// sha256("hello world\n")
constexpr char kHelloDigest[] = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/hoister-install.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a source that hands out `body` and then reports the end with 0, or fails once
  // `fail_after` bytes are out. With 12 bytes and a limit of 5, the first call returns 5 and the
  // second fails.
  static Source From(std::string body, size_t fail_after = std::string::npos) {
    // std::function copies its callable, so the read position sits behind a shared pointer: copies
    // of one source continue from the same place, and a source serves one install only.
    auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(body), 0);
    return [state, fail_after](char* buf, size_t cap) -> tessivo::Result<size_t> {
      auto& [data, pos] = *state;
      if (pos >= fail_after) return tessivo::Fail("context deadline exceeded");
      // `pos` is below `fail_after` here and does not pass the body's size, so the subtraction
      // cannot wrap. At the end of the body it gives 0, which install() takes as the end of the
      // download.
      const size_t n = std::min(cap, std::min(data.size(), fail_after) - pos);
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    };
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Entries of `dir` other than the given names.
  std::vector<std::string> Others(const std::string& dir, std::vector<std::string> known) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(InstallTest, IntoMissingDirectoriesWithTheExactModeWhateverTheMask) {
  const std::string dest = dir_ + "/a/b/router";
  // Under 077 the directories come out 0700 and a mode given to open() would lose its group and
  // other bits. The binary still gets 0755 because Commit sets it with fchmod, which ignores the
  // mask.
  const mode_t old = ::umask(077);
  const auto st = install(From("hello world\n"), dest, kHelloDigest, 0755);
  ::umask(old);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Read(dest), "hello world\n");
  EXPECT_EQ(fs::status(dest).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(hashOf(dest).value(), kHelloDigest);
  EXPECT_TRUE(Others(dir_ + "/a/b", {"router"}).empty());
}

// Missing directories are 0755 less the mask, never 0777 less it: under umask 000 a
// world-writable directory would let anyone swap the binary.
TEST_F(InstallTest, MissingDirectoriesAre0755LessTheMask) {
  const struct {
    mode_t mask;
    fs::perms dirs;
  } cases[] = {{000, fs::perms(0755)}, {022, fs::perms(0755)}, {077, fs::perms(0700)}};
  for (const auto& c : cases) {
    // The mask is printed in decimal, so 022 gives "mask18"; the name only has to differ per case,
    // so that every round creates its directories anew.
    const std::string top = dir_ + "/mask" + std::to_string(c.mask);
    const mode_t old = ::umask(c.mask);
    const auto st = install(From("hello world\n"), top + "/b/router", kHelloDigest, 0755);
    ::umask(old);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (const auto& made : {top, top + "/b"}) {
      EXPECT_EQ(fs::status(made).permissions(), c.dirs)
          << made << " under umask 0" << std::oct << c.mask;
    }
    EXPECT_EQ(fs::status(top + "/b/router").permissions(), fs::perms(0755));
  }
  // A file where a directory should be is an error, not a directory.
  std::ofstream(dir_ + "/file") << "x";
  // mkdir reports EEXIST for the plain file; MakeDirs then sees that it is no directory and
  // reports ENOTDIR instead, hence the text expected below.
  const auto st = install(From("hello world\n"), dir_ + "/file/router", kHelloDigest, 0755);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "make the destination directory: mkdir " + dir_ + "/file: not a directory");
}

// Once the rename has happened the binary is installed; a directory that cannot be flushed
// afterwards is reported beside the success.
TEST_F(InstallTest, AFailedDirectoryFlushAfterTheRenameIsNotAFailedInstall) {
  const std::string dest = dir_ + "/router";
  std::ofstream(dest) << "old content";
  // The hook is a global that Commit calls through; left replaced, it would make the flush fail in
  // later tests too.
  const auto real = SyncDirectory;
  SyncDirectory = [](const std::string& dir) -> tessivo::Status {
    return tessivo::Fail(tessivo::SysError("sync", dir, EIO));
  };
  const auto st = install(From("hello world\n"), dest, kHelloDigest, 0755);
  SyncDirectory = real;
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(st->unflushed);
  EXPECT_EQ(st->unflushed->Message(), "sync " + dir_ + ": input/output error");
  EXPECT_EQ(Read(dest), "hello world\n");
  EXPECT_TRUE(Others(dir_, {"router"}).empty());

  // With the real flush back, a second install over the same destination must carry no warning.
  const auto again = install(From("hello world\n"), dest, kHelloDigest, 0755);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->unflushed);
}

// Covers both ways out before the rename: a complete body with the wrong digest, refused in
// Commit, and a source that fails after 5 bytes, so that Commit is never reached. In both, the
// Install destructor removes the temporary file.
TEST_F(InstallTest, RefusalsLeaveTheOldFileAndNoTemporaryFile) {
  const std::string dest = dir_ + "/router";
  { std::ofstream(dest) << "old"; }
  const struct {
    std::string name;
    Source source;
    std::string expected, message;
  } cases[] = {
      {"other body", From("hello there\n"), kHelloDigest,
       "is aadc1955c030f723e9d89ed9d486b4eef5b0d1c6945be0dd6b7b340d42928ec9, not the " +
           std::string(kHelloDigest) + " its sidecar names"},
      {"cut off", From("hello world\n", 5), kHelloDigest, "download: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    const auto st = install(c.source, dest, c.expected, 0755);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().Message(), c.message) << c.name;
    EXPECT_EQ(Read(dest), "old") << c.name;
    EXPECT_TRUE(Others(dir_, {"router"}).empty()) << c.name;
  }
}

// Sum tools accept a digest written in upper case, and so does the install.
TEST_F(InstallTest, ADigestMatchesWhateverTheCaseOfItsDigits) {
  const std::string dest = dir_ + "/router";
  std::string upper = kHelloDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const auto st = install(From("hello world\n"), dest, upper, 0755);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(Read(dest), "hello world\n");
  // hashOf writes lower-case digits, so a plain string comparison would fail here.
  EXPECT_TRUE(SameDigest(hashOf(dest).value(), upper));
}

// What a stopped run leaves beside the destination is removed by the next one; a file that a
// running install holds, and anything not named as the install names its files, stays.
TEST_F(InstallTest, TheSweepRemovesOnlyLeftoversOfStoppedInstalls) {
  const std::string dest = dir_ + "/router";
  // Held open across the sweep: its second descriptor keeps the flock. The sweep opens the file
  // anew, and flock conflicts between separate opens even within one process, so the lock counts
  // here as it would between two runs.
  auto running = Install::Begin(dest);
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  const std::string live = fs::path(running->TempPath()).filename().string();
  // The shortest and longest suffixes that qualify, one digit and ten. They are listed in sorted
  // order because the sorted result is compared with them directly.
  const std::vector<std::string> stale = {"router.1", "router.4242424242"};
  // Each name misses the pattern in one way: letters, no digits, a letter after digits, a second
  // suffix, eleven digits, or a different base name.
  const std::vector<std::string> kept = {
      "router.version",     "router.",   "router.12a", "router.1.bak",
      "router.12345678901", "xrouter.7", "other.7"};
  for (const auto& name : stale) std::ofstream(dir_ + "/" + name) << "partial";
  for (const auto& name : kept) std::ofstream(dir_ + "/" + name) << "keep";
  // These two have qualifying names but the wrong type: the directory opens and fails the
  // regular-file check, while the link is refused by O_NOFOLLOW.
  fs::create_directory(dir_ + "/router.55");
  fs::create_symlink(dir_ + "/other.7", dir_ + "/router.66");

  const Swept swept = RemoveStaleTemporaries(dest);
  // Entries that are passed over, such as the locked file, do not count as failures.
  EXPECT_TRUE(swept.failed.empty());
  std::vector<std::string> removed;
  for (const auto& p : swept.removed) removed.push_back(fs::path(p).filename().string());
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, stale);
  std::vector<std::string> left = kept;
  left.insert(left.end(), {live, "router.55", "router.66"});
  std::sort(left.begin(), left.end());
  std::vector<std::string> now = Others(dir_, {});
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, left);

  // The running install still finishes where it started.
  ASSERT_TRUE(running->Write("hello world\n", 12).has_value());
  ASSERT_TRUE(running->Commit(kHelloDigest, 0755).has_value());
  EXPECT_EQ(Read(dest), "hello world\n");
}

TEST_F(InstallTest, ReplacesInOneRenameAndOpenReadersKeepTheOldContent) {
  const std::string dest = dir_ + "/router";
  { std::ofstream(dest) << "old content"; }
  // The descriptor stays bound to the old file, not to its name. Writing into the destination in
  // place would show up through it; a rename only points the name at a new file.
  const int reader = ::open(dest.c_str(), O_RDONLY);
  ASSERT_TRUE(install(From("hello world\n"), dest, kHelloDigest, 0700).has_value());
  char buf[32] = {};
  // 11 is the length of "old content"; the zeroed buffer supplies the terminator for the
  // comparison below.
  ASSERT_EQ(::read(reader, buf, sizeof buf), 11);
  ::close(reader);
  EXPECT_EQ(std::string(buf), "old content");
  EXPECT_EQ(Read(dest), "hello world\n");
}

TEST_F(InstallTest, ADirectoryAtTheDestinationFailsTheRename) {
  const std::string dest = dir_ + "/router";
  fs::create_directories(dest + "/inside");
  // Opening a directory read-only succeeds; it is the read that fails.
  EXPECT_FALSE(hashOf(dest).has_value());  // so the skip check does not skip
  const auto st = install(From("hello world\n"), dest, kHelloDigest, 0755);
  ASSERT_FALSE(st.has_value());
  // Only the start is compared, since the rest names the temporary file with its random digits.
  EXPECT_TRUE(st.error().Message().starts_with("install at " + dest + ": "))
      << st.error().Message();
  EXPECT_TRUE(Others(dir_, {"router"}).empty());
}

TEST_F(InstallTest, VersionRecordIsExactlyTheText) {
  const std::string dest = dir_ + "/router";
  ASSERT_TRUE(WriteVersion(dest, "1.4.0-beta.1").has_value());
  // The second text is shorter on purpose: without truncation the record would still end in
  // "-beta.1".
  ASSERT_TRUE(WriteVersion(dest, "1.4.0").has_value());
  EXPECT_EQ(Read(dest + ".version"), "1.4.0");
}

}  // namespace
}  // namespace hoister
