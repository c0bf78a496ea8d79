/*
 * Checks parsing, encoding and the detection of malformed text on short literal queries.
 */
#include "tessivo/query.hpp"

#include <gtest/gtest.h>

namespace tessivo {
namespace {

TEST(Query, ParseDropsWhatItCannotRead) {
  // Dropped are the empty pair, c for its bad escape and "d;e=2" for its semicolon; the second a
  // and the empty key stay.
  const QueryValues got = ParseQuery("a=1&&b&c=%zz&d;e=2&f=x+y%21&a=0&=v");
  const QueryValues want = {{"a", "1"}, {"b", ""}, {"f", "x y!"}, {"a", "0"}, {"", "v"}};
  EXPECT_EQ(got, want);
}

TEST(Query, EncodeSortsByKeyKeepingTheOrderOfValues) {
  // z stays ahead of 1 because only keys are compared.
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "z"}, {"a", "1"}, {"k", ""}}), "a=z&a=1&b=2&k=");
  EXPECT_EQ(EncodeQuery({{"q", "a b/c~d*"}}), "q=a+b%2Fc~d%2A");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(Query, NeedsCleaning) {
  const struct {
    std::string raw;
    bool want;
  } cases[] = {{"a=1&b=%41", false}, {"a=1;b=2", true}, {"a=%4", true},
               {"a=%zz", true},      {"a=100%", true},  {"", false}};
  for (const auto& c : cases) EXPECT_EQ(QueryNeedsCleaning(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace tessivo
