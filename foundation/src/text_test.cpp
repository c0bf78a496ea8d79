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
      {"\xff", R"("\xff")"},                                        // invalid byte
      {"\xc2\xa0", R"("\u00a0")"},                                  // no-break space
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

}  // namespace
}  // namespace tessivo
