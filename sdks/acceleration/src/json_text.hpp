// The JSON writer's pieces shared by the record codecs: strings, floats and generic values, all
// in the compact form the router's other messages use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tessivo/error.hpp"

namespace acceleration::detail {

// A JSON string: ", \ and control characters escaped (\n, \r, \t, \b, \f, else \u00XX), the
// characters <, > and & as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and every
// byte that is not part of valid UTF-8 replaced by \ufffd.
void AppendString(std::string& out, std::string_view text);

// The shortest decimal that reads back as the same float (32-bit) or double: plain notation
// from 1e-6 up to below 1e21, exponent notation outside ("1e+21", "1e-7"). NaN and the
// infinities fail.
tessivo::Status AppendFloat32(std::string& out, float value);
tessivo::Status AppendFloat64(std::string& out, double value);

// A parsed generic value, compact, with object keys in ascending byte order.
tessivo::Status AppendValue(std::string& out, const nlohmann::ordered_json& value);

// Parses one complete JSON text; the error reads "json: parse error at ...".
tessivo::Result<nlohmann::ordered_json> ParseJson(std::string_view text);

}  // namespace acceleration::detail
