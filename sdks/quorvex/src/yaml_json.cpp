#include "yaml_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace quorvex::detail {
namespace {

using json = nlohmann::ordered_json;

bool Matches(const std::string& s, const char* pattern) {
  return std::regex_match(s, std::regex(pattern));
}

// A plain scalar's value under the YAML 1.2 core schema.
tessivo::Result<json> PlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json(true);
  if (s == "false" || s == "False" || s == "FALSE") return json(false);
  if (Matches(s, "[-+]?[0-9]+") || Matches(s, "0o[0-7]+") || Matches(s, "0x[0-9a-fA-F]+")) {
    int base = 10;
    std::string digits = s;
    if (s.starts_with("0o")) base = 8, digits = s.substr(2);
    if (s.starts_with("0x")) base = 16, digits = s.substr(2);
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), nullptr, base);
    if (errno == 0) return json(static_cast<int64_t>(v));
    errno = 0;
    const double d = std::strtod(s.c_str(), nullptr);  // too large for 64 bits: a float
    return json(d);
  }
  if (Matches(s, "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?")) {
    return json(std::strtod(s.c_str(), nullptr));
  }
  if (Matches(s, "[-+]?\\.(inf|Inf|INF)") || Matches(s, "\\.(nan|NaN|NAN)")) {
    return tessivo::Fail("the value " + s + " cannot be represented in JSON");
  }
  return json(s);
}

}  // namespace

tessivo::Result<json> YAMLToJSON(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return json(nullptr);
    case YAML::NodeType::Scalar:
      // "?" marks a plain scalar; quoted ones, and those with an explicit tag, stay text.
      if (node.Tag() == "?") return PlainScalar(node.Scalar());
      return json(node.Scalar());
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto v = YAMLToJSON(item);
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
        if (key.Tag() == "?") {
          auto typed = PlainScalar(key.Scalar());
          if (!typed || !typed->is_string()) {
            return tessivo::Fail("the mapping key " + key.Scalar() + " is not text");
          }
        }
        auto v = YAMLToJSON(kv.second);
        if (!v) return v;
        out[key.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return json(nullptr);
}

}  // namespace quorvex::detail
