/*
 * Checks key building and the parsing of pointer and checksum bodies with tables of inputs and
 * exact results. Refusals are compared by their full message, so a change of wording, of quoting
 * or of the order of the checks shows up here as a failure.
 */
#include "release.hpp"

#include <gtest/gtest.h>

namespace hoister {
namespace {

TEST(Release, Keys) {
  // The last two rows let ".." reach the cleaning, since BinaryKey takes any version. "a" with
  // "../x" joins to "a/../x/router-linux-arm64", and the ".." removes "a". "/" with ".." joins to
  // "//../router-linux-arm64", where the root has nothing to remove and the ".." is dropped.
  const struct {
    std::string prefix, version, want;
  } cases[] = {
      {"releases/r/Korvid/Tessivo", "1.4.0", "releases/r/Korvid/Tessivo/1.4.0/router-linux-arm64"},
      {"", "1.4.0", "1.4.0/router-linux-arm64"},
      {"/abs//dir/", "1.4.0", "/abs/dir/1.4.0/router-linux-arm64"},
      {"a/./b/../c", "v2", "a/c/v2/router-linux-arm64"},
      {"a", "../x", "x/router-linux-arm64"},
      {"/", "..", "/router-linux-arm64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryKey(c.prefix, c.version, "router", "arm64"), c.want)
        << c.prefix << " " << c.version;
  }
  EXPECT_EQ(SidecarKey("p/1/router-linux-amd64"), "p/1/router-linux-amd64.sha256");
  EXPECT_EQ(JoinPath({"..", "a"}), "../a");
}

TEST(Release, Pointer) {
  EXPECT_EQ(ParsePointer("1.4.0\n").value(), "1.4.0");
  EXPECT_EQ(ParsePointer(" \t1.4.0-rc.1+build.7\r\n").value(), "1.4.0-rc.1+build.7");
  // Dots are refused only when they are the whole version; inside a longer one they are plain
  // characters.
  EXPECT_EQ(ParsePointer("..1.4.0..").value(), "..1.4.0..");
  EXPECT_EQ(ParsePointer(std::string(300, 'v')).value(), std::string(256, 'v'));
  // Trimming leaves nothing in either body, so ParsePointer answers with its own message before
  // CheckVersion is asked.
  for (const char* empty : {"", " \n\t\r\n"}) {
    EXPECT_EQ(ParsePointer(empty).error().Message(), "the pointer is empty");
  }
}

// A version is one path segment of the key: nothing in it may climb out of the release's
// directory or make a key that is not the one the pointer's writer meant.
TEST(Release, AVersionIsOnePathSegmentOfVisibleCharacters) {
  // Trimming comes first, so "..\n" is refused as a dot segment, and of the two line ends in
  // "1.4.0\n1.5.0\n" only the inner one is left to report. The message names the first bad byte:
  // of a two-byte character that is 0xc3 alone.
  const struct {
    std::string body, message;
  } refused[] = {
      {"2.0.0/../../../../../other/thing",
       R"("2.0.0/../../../../../other/thing" is not a version: it holds a "/")"},
      {"../../../../evilbucket/x",
       R"("../../../../evilbucket/x" is not a version: it holds a "/")"},
      {"..\n", R"(".." is not a version: it is a dot segment)"},
      {".", R"("." is not a version: it is a dot segment)"},
      {"1.4.0 beta",
       R"("1.4.0 beta" is not a version: it holds " ", which is not a visible character)"},
      {"1.4.0\n1.5.0\n",
       R"("1.4.0\n1.5.0" is not a version: it holds "\n", which is not a visible character)"},
      {"1.4.0\x7f",
       R"("1.4.0\x7f" is not a version: it holds "\x7f", which is not a visible character)"},
      {"1.4.\xc3\xa9",
       "\"1.4.\xc3\xa9\" is not a version"
       R"(: it holds "\xc3", which is not a visible character)"},
  };
  for (const auto& c : refused) {
    const auto v = ParsePointer(c.body);
    // Stops the test here when a body is accepted, because the next line needs an error to read.
    ASSERT_FALSE(v.has_value()) << c.body;
    EXPECT_EQ(v.error().Message(), c.message);
  }
  EXPECT_TRUE(CheckVersion("1.4.0").has_value());
  // Called directly, since ParsePointer catches an empty version before this message can arise.
  EXPECT_EQ(CheckVersion("").error().Message(), R"("" is not a version: it is empty)");
}

TEST(Release, Checksum) {
  const std::string digest = "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parseChecksum(digest + "  router-linux-arm64\n").value(), digest);
  EXPECT_EQ(parseChecksum(digest).value(), digest);
  EXPECT_EQ(parseChecksum("\n" + digest + "\n").value(), digest);
  EXPECT_EQ(parseChecksum(digest + " x\nmore lines\n").value(), digest);
  EXPECT_EQ(parseChecksum(upper).value(), upper);  // returned as written

  // The tab row fails on length, as a tab does not end the digest; the next two are one digit
  // short and one too long. The "g" row keeps 64 characters, so it gets as far as the digit check
  // and carries the inner error.
  const struct {
    std::string body, message;
  } failures[] = {
      {digest + "\trouter\n", "\"" + digest + "\\trouter\" is not a sha256"},
      {digest.substr(1), "\"" + digest.substr(1) + "\" is not a sha256"},
      {digest + "0", "\"" + digest + "0\" is not a sha256"},
      {"g" + digest.substr(1),
       "\"g" + digest.substr(1) + "\" is not a sha256: invalid hexadecimal digit \"g\""},
      {"", "\"\" is not a sha256"},
  };
  for (const auto& f : failures) EXPECT_EQ(parseChecksum(f.body).error().Message(), f.message);
  // Only the first 256 bytes count: a digest pushed past them is not seen.
  EXPECT_FALSE(parseChecksum(std::string(250, ' ') + digest).has_value());
}

}  // namespace
}  // namespace hoister
