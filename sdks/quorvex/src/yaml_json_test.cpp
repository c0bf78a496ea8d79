#include "yaml_json.hpp"

#include <gtest/gtest.h>

namespace quorvex::detail {
namespace {

TEST(YAMLToJSON, ScalarsAreTypedByTheYAMLAlone) {
  const struct {
    const char* yaml;
    const char* json;
  } cases[] = {
      {"a: true", R"({"a":true})"},
      {"a: \"true\"", R"({"a":"true"})"},
      {"a: 42", R"({"a":42})"},
      {"a: '42'", R"({"a":"42"})"},
      {"a: -7", R"({"a":-7})"},
      {"a: 0x1f", R"({"a":31})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 2e3", R"({"a":2000.0})"},
      {"a: yes", R"({"a":"yes"})"},
      {"a: ~", R"({"a":null})"},
      {"a: null", R"({"a":null})"},
      {"a:", R"({"a":null})"},
      {"a: [x, 1, false]", R"({"a":["x",1,false]})"},
      {"b: {c: d}\na: 1", R"({"b":{"c":"d"},"a":1})"},
      {"{}", R"({})"},
      {"a: 1\n---\nb: 2", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    auto got = YAMLToJSON(YAML::Load(c.yaml));
    ASSERT_TRUE(got.has_value()) << c.yaml << ": " << got.error().Message();
    EXPECT_EQ(got->dump(), c.json) << c.yaml;
  }
}

TEST(YAMLToJSON, WhatJSONCannotHold) {
  for (const char* yaml :
       {"42: x", "true: x", "a: .inf", "a: .nan", "? [a]\n: x", "a: 1e999", "a: -2e400"}) {
    EXPECT_FALSE(YAMLToJSON(YAML::Load(yaml)).has_value()) << yaml;
  }
}

// A scalar is typed by scanning it, not by a backtracking matcher whose depth grows with its
// length.
TEST(YAMLToJSON, LongScalars) {
  const std::string zeros(1'000'000, '0');
  auto got = YAMLToJSON(YAML::Load("a: " + zeros + "1\nb: " + zeros + ".5\nc: x" + zeros));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ((*got)["a"], 1);
  EXPECT_EQ((*got)["b"], 0.5);
  EXPECT_EQ((*got)["c"], "x" + zeros);
}

// Aliases multiply: ten lists of ten, each made of the one before, would be 10^8 values.
TEST(YAMLToJSON, AliasesThatExpandWithoutBound) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 8; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) yaml += (k ? ", " : "") + prev;
    yaml += "]\n";
  }
  auto got = YAMLToJSON(YAML::Load(yaml));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "the document holds more than 10000 values");

  // Up to the limit, aliases are expanded as before.
  auto small = YAMLToJSON(YAML::Load("a: &v [1, 2]\nb: [*v, *v]"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->dump(), R"({"a":[1,2],"b":[[1,2],[1,2]]})");
}

// An alias inside the node it names is a cycle, which no JSON can hold.
TEST(YAMLToJSON, AliasInsideItsOwnNode) {
  for (const char* yaml : {"a: &s [x, *s]", "a: &m {k: *m}"}) {
    auto got = YAMLToJSON(YAML::Load(yaml));
    ASSERT_FALSE(got.has_value()) << yaml;
    EXPECT_EQ(got.error().Message(), "the document nests deeper than 500 levels") << yaml;
  }
}

// JSON text is UTF-8: bytes that are not fail here rather than throw when the JSON is written.
TEST(YAMLToJSON, TextThatIsNotUTF8) {
  const struct {
    std::string yaml;
    bool ok;
  } cases[] = {
      {"\x9dp: x", false},                   // a key with a stray continuation byte
      {"a: \xc3", false},                    // a value cut short
      {"a: \xc0\xaf", false},                // an overlong "/"
      {"a: \xed\xa0\x80", false},            // an encoded surrogate
      {"a: [\"\xf4\x90\x80\x80\"]", false},  // past U+10FFFF
      {"a: \"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\"", true},
  };
  for (const auto& c : cases) {
    auto got = YAMLToJSON(YAML::Load(c.yaml));
    EXPECT_EQ(got.has_value(), c.ok) << c.yaml;
    if (got) {
      EXPECT_NO_THROW((void)got->dump()) << c.yaml;
    }
  }
}

}  // namespace
}  // namespace quorvex::detail
