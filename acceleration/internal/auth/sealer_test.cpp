/*
 * Checks sealing and opening through the public calls alone: round trips, a foreign KEK, altered
 * bytes and lengths around the limits. Expected sizes are the secret's length plus 28, for the
 * 12-byte nonce and the 16-byte tag.
 */
#include "acceleration/internal/auth/sealer.hpp"

#include <gtest/gtest.h>

namespace tessivo::auth {
namespace {

TEST(Sealer, EmptyKekIsRefused) {
  auto s = NewSealer("");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "auth: a key encryption key is required to store secrets");
}

TEST(Sealer, OpensWhatTheSameKekSealedAndNothingElse) {
  auto kek = NewSealer("correct horse");
  auto other = NewSealer("correct horse\n");  // the KEK is taken byte for byte
  ASSERT_TRUE(kek && other);
  auto sealed = kek->Seal("s3cr3t");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 6u + 28u);
  EXPECT_EQ(kek->Open(*sealed).value(), "s3cr3t");
  auto wrong = other->Open(*sealed);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Message().starts_with("auth: open secret: "))
      << wrong.error().Message();

  auto empty = kek->Seal("");
  ASSERT_EQ(empty->size(), 28u);
  EXPECT_EQ(kek->Open(*empty).value(), "");

  // A step of 7 is shorter than a byte and shares no factor with 8, so the 39 flips reach each of
  // the 34 bytes and every bit position, covering nonce, ciphertext and tag.
  for (size_t bit = 0; bit < sealed->size() * 8; bit += 7) {
    std::string flipped = *sealed;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    auto got = kek->Open(flipped);
    ASSERT_FALSE(got.has_value()) << bit;
    EXPECT_TRUE(got.error().Message().starts_with("auth: open secret: "));
  }
}

TEST(Sealer, ShortValues) {
  auto s = NewSealer("k");
  EXPECT_EQ(s->Open(std::string(11, 'x')).error().Message(), "auth: sealed secret is too short");
  // 12 is the shortest length past the first check and 27 the longest that can't hold a tag.
  for (size_t n : {12u, 27u}) {
    EXPECT_TRUE(s->Open(std::string(n, 'x')).error().Message().starts_with("auth: open secret: "));
  }
}

}  // namespace
}  // namespace tessivo::auth
