#include "yaml_json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessivo/encoding.hpp"

namespace quorvex::detail {
namespace {

using json = nlohmann::ordered_json;

// The forms of the core schema, scanned by hand: std::regex matches by recursion as deep as the
// text is long, and a long scalar would overflow the stack.
bool Decimal(char c) { return c >= '0' && c <= '9'; }
bool Octal(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) { return Decimal(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One or more characters, each of the kind `is`.
bool RunOf(std::string_view s, bool (*is)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is);
}

std::string_view Unsigned(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  return s;
}

// [-+]?[0-9]+
bool IsInteger(std::string_view s) { return RunOf(Unsigned(s), Decimal); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsFloat(std::string_view s) {
  s = Unsigned(s);
  if (const size_t e = s.find_first_of("eE"); e != std::string_view::npos) {
    if (!IsInteger(s.substr(e + 1))) return false;
    s = s.substr(0, e);
  }
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return RunOf(s, Decimal);
  const std::string_view whole = s.substr(0, dot), fraction = s.substr(dot + 1);
  if (whole.empty()) return RunOf(fraction, Decimal);
  return RunOf(whole, Decimal) && (fraction.empty() || RunOf(fraction, Decimal));
}

tessivo::Result<json> Float(const std::string& s, double d) {
  // Too large for a double: an infinity, which JSON cannot hold either.
  if (!std::isfinite(d)) return tessivo::Fail("the value " + s + " cannot be represented in JSON");
  return json(d);
}

// A plain scalar's value under the YAML 1.2 core schema.
tessivo::Result<json> PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json(true);
  if (s == "false" || s == "False" || s == "FALSE") return json(false);
  const bool octal = s.starts_with("0o") && RunOf(std::string_view(s).substr(2), Octal);
  const bool hex = s.starts_with("0x") && RunOf(std::string_view(s).substr(2), Hex);
  if (IsInteger(s) || octal || hex) {
    int base = 10;
    std::string digits = s;
    if (octal) base = 8, digits = s.substr(2);
    if (hex) base = 16, digits = s.substr(2);
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, base);
    if (errno == 0) return json(static_cast<int64_t>(v));
    return Float(s, std::strtod(s.c_str(), nullptr));  // too large for 64 bits: a float
  }
  if (IsFloat(s)) return Float(s, std::strtod(s.c_str(), nullptr));
  const std::string_view u = Unsigned(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return tessivo::Fail("the value " + s + " cannot be represented in JSON");
  }
  return json(s);
}

// `budget` counts down the values still allowed: aliases share nodes, so a few hundred bytes of
// YAML can stand for more values than memory holds.
// `depth` is how deep the node lies: an alias inside the node it names makes a cycle.
tessivo::Result<json> Convert(const YAML::Node& node, std::size_t& budget, std::size_t depth) {
  if (depth > kMaxYAMLDepth) {
    return tessivo::Fail("the document nests deeper than " + std::to_string(kMaxYAMLDepth) +
                         " levels");
  }
  if (budget == 0) {
    return tessivo::Fail("the document holds more than " + std::to_string(kMaxYAMLValues) +
                         " values");
  }
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      if (!tessivo::ValidUTF8(node.Scalar()))
        return tessivo::Fail("a value is not valid UTF-8 text");
      // "?" marks a plain scalar; quoted ones, and those with an explicit tag, stay text.
      if (node.Tag() == "?") return PlainScalar(node.Scalar());
      return json(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto v = Convert(item, budget, depth + 1);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        const YAML::Node& key = kv.first;
        if (key.Type() != YAML::NodeType::Scalar) {
          return tessivo::Fail("a mapping key is not text");
        }
        if (!tessivo::ValidUTF8(key.Scalar()))
          return tessivo::Fail("a mapping key is not valid UTF-8 text");
        if (key.Tag() == "?") {
          auto typed = PlainScalar(key.Scalar());
          if (!typed || !typed->is_string()) {
            return tessivo::Fail("the mapping key " + key.Scalar() + " is not text");
          }
        }
        auto v = Convert(kv.second, budget, depth + 1);
        if (!v) return v;
        out[key.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return json(nullptr);
}

}  // namespace

tessivo::Result<json> YAMLToJSON(const YAML::Node& node) {
  std::size_t budget = kMaxYAMLValues;
  return Convert(node, budget, 0);
}

}  // namespace quorvex::detail
