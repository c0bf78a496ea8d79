#include "tessivo/encoding.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "tessivo/text.hpp"

namespace tessivo {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  const struct {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"user:pa ss", "dXNlcjpwYSBzcw==", "dXNlcjpwYSBzcw"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(Base64URLEncode(c.bytes), c.url) << c.bytes;
    EXPECT_EQ(Base64URLDecode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, DecodingRefusesWhatIsNotUnpaddedBase64URL) {
  for (const std::string_view bad : {"Z", "Zg==", "+/+/", "Zm9v!", "Zm 9v", "abcde"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
  // "Zh" carries one set bit past the byte it encodes: the usual decoders take it, the strict
  // one does not.
  EXPECT_EQ(Base64URLDecode("Zh"), "f");
  EXPECT_FALSE(Base64URLDecode("Zh", TrailingBits::kReject));
  EXPECT_EQ(Base64URLDecode("Zg", TrailingBits::kReject), "f");
}

// Each sequence at the start of the text: its length when well-formed, 0 otherwise.
TEST(UTF8, SequenceLengthAcceptsOnlyWellFormedSequences) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // U+1F600
      {"", 0},
      {"\x80", 0},              // a stray continuation byte
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\xE2\x28\xA1", 0},      // a second byte that does not continue
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(UTF8SequenceLength(text), n) << Quote(text);
  EXPECT_TRUE(ValidUTF8("caf\xC3\xA9 \xE2\x82\xAC"));
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_FALSE(ValidUTF8("caf\xC3"));
}

}  // namespace
}  // namespace tessivo
