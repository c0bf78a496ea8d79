#include "tessivo/encoding.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessivo
