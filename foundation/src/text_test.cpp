#include "tessivo/text.hpp"

#include <gtest/gtest.h>

namespace tessivo {
namespace {

TEST(Quote, EscapesLikeADoubleQuotedString) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"API_KEY", R"("API_KEY")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 kept
      {"\xff", R"("\xff")"},                                         // invalid byte
      {"\xc2\xa0", R"("\u00a0")"},                                   // no-break space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  \t:9000 \n"), ":9000");
  EXPECT_EQ(TrimSpace("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(RedactURL, MasksOnlyThePassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://u1:s3cret@router.example/v1?x=a:b@c", "https://u1:xxxxx@router.example/v1?x=a:b@c"},
      {"ws://u:p@ss@127.0.0.1:8080/v1/stt/stream", "ws://u:xxxxx@127.0.0.1:8080/v1/stt/stream"},
      {"http://u:@h/", "http://u:xxxxx@h/"},
      {"http://:only@h", "http://:xxxxx@h"},
      {"http://u:p@h:notaport/", "http://u:xxxxx@h:notaport/"},
      {"http://user@h/", "http://user@h/"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://h:80", "http://h:80"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

// The URLs on which a redactor is most easily wrong: where the user information ends, what is a
// password, and what is not a URL at all.
TEST(RedactURL, MasksTheWholePasswordAndNothingElseInTrickyURLs) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // An '@' in the password: the last '@' of the authority ends it.
      {"http://u:p@s@s@h:8080/x", "http://u:xxxxx@h:8080/x"},
      // An '@' only in the path, the query or the fragment: nothing to mask.
      {"http://h/?to=a@b", "http://h/?to=a@b"},
      {"http://h/#a@b", "http://h/#a@b"},
      {"http://user@h/a@b", "http://user@h/a@b"},
      // IPv6 hosts, one with a zone.
      {"http://[::1]:8080/a@b", "http://[::1]:8080/a@b"},
      {"http://u:pw@[fe80::1%25eth0]:8080/", "http://u:xxxxx@[fe80::1%25eth0]:8080/"},
      // Percent-escapes stay as they are written.
      {"http://u%40x:p%40ss@h/", "http://u%40x:xxxxx@h/"},
      {"http://u:p%2Fss@h/", "http://u:xxxxx@h/"},
      // Not a URL, but the password still found.
      {"http://u:pw@h/ x", "http://u:xxxxx@h/ x"},
      // Redis: the user kept only in a URL of the form redis://[user]:password@host.
      {"redis://:pw@h:6379/0", "redis://:xxxxx@h:6379/0"},
      {"rediss://u:pw@h:6380", "rediss://u:xxxxx@h:6380"},
      {"redis://h:6379", "redis://h:6379"},
      {"redis://user@h:6379", "redis://xxxxx@h:6379"},
      {"redis://:p@ss@h", "redis://xxxxx@h"},
      {"redis://:pw/x@h:6379", "redis://xxxxx@h:6379"},
      {"redis://:pw@h:6379 x", "redis://xxxxx@h:6379 x"},
      {"redis:pw@h", "redis:xxxxx@h"},
      // No scheme: user information can only start the text.
      {"u:pw@h:6379", "u:xxxxx@h:6379"},
      {":pw@h:6379", ":xxxxx@h:6379"},
      {"u:pw@h/a//b", "u:xxxxx@h/a//b"},
      {"//u:pw@h/", "//u:xxxxx@h/"},
      {"h:6379", "h:6379"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tessivo
