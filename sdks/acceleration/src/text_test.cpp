/*
 * Checks how Quote escapes text and how TrimSpace strips white space, bytes that are not valid
 * UTF-8 included.
 */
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
  // The input is streamed on failure, as the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  \t:9000 \n"), ":9000");
  // U+00A0 and U+3000 go from the ends, while the plain space inside stays.
  EXPECT_EQ(TrimSpace("\xc2\xa0x y\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("caf\xc3\xa9"), "caf\xc3\xa9");
  // A lone 0xff is not white space, so trimming stops there and keeps it.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace tessivo
