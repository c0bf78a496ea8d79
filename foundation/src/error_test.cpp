#include "tessivo/error.hpp"

#include <gtest/gtest.h>

namespace tessivo {
namespace {

const Error kSentinel("pkg: sentinel");

// Constant-initialised sentinels, as the libraries define theirs; the second has the same text.
constinit Error::Sentinel kStaticNode("pkg: static");
constinit const Error kStatic(kStaticNode);
constinit Error::Sentinel kTwinNode("pkg: static");
constinit const Error kTwin(kTwinNode);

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

TEST(Error, ConstantSentinelIsOneValueWithItsMessage) {
  const Error copy = kStatic;
  EXPECT_EQ(copy.Message(), "pkg: static");
  EXPECT_EQ(&copy.Message(), &kStatic.Message());  // one string, made on first use
  EXPECT_EQ(copy.Cause(), nullptr);
  EXPECT_TRUE(Is(copy, kStatic));
  const Error wrapped = Error::Wrap("op", copy);
  EXPECT_EQ(wrapped.Message(), "op: pkg: static");
  EXPECT_TRUE(Is(wrapped, kStatic));
  // Identity, not text: neither a twin sentinel nor a run-time error with its text is it.
  EXPECT_FALSE(Is(kTwin, kStatic));
  EXPECT_FALSE(Is(Error("pkg: static"), kStatic));
  EXPECT_FALSE(Is(kStatic, kSentinel));
  EXPECT_FALSE(Is(kSentinel, kStatic));
}

}  // namespace
}  // namespace tessivo
