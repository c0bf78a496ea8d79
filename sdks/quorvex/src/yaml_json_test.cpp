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
  for (const char* yaml : {"42: x", "true: x", "a: .inf", "a: .nan", "? [a]\n: x"}) {
    EXPECT_FALSE(YAMLToJSON(YAML::Load(yaml)).has_value()) << yaml;
  }
}

}  // namespace
}  // namespace quorvex::detail
