#include "tessivo/error.hpp"

#include <gtest/gtest.h>

namespace tessivo {
namespace {

const Error kSentinel("pkg: sentinel");

TEST(Error, WrapKeepsTheCauseAndItsIdentity) {
  const Error wrapped = Error::Wrap("store: live api key", Error::Wrap("query", kSentinel));
  EXPECT_EQ(wrapped.Message(), "store: live api key: query: pkg: sentinel");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "query: pkg: sentinel");
}

TEST(Error, IdentityIsNotTheMessage) {
  const Error lookalike("pkg: sentinel");
  EXPECT_FALSE(Is(lookalike, kSentinel));
  EXPECT_TRUE(Is(kSentinel, kSentinel));
  const Error copy = kSentinel;  // copies share identity
  EXPECT_TRUE(Is(copy, kSentinel));
}

}  // namespace
}  // namespace tessivo
