// Router configuration files: finding them in a directory and reading one as JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tessivo/error.hpp"

namespace quorvex::detail {

// The extensions of configuration files, compared in lower case.
inline const std::vector<std::string> routerFiles = {".yaml", ".yml"};

// The configuration files of `dir` (not of its subdirectories), joined to it, in byte order.
tessivo::Result<std::vector<std::string>> routerConfigFiles(const std::string& dir);

// The file's first YAML document as JSON. Fails for an unreadable file, bad YAML, a document
// that is empty or null, and YAML that JSON cannot hold, each with the path in the message.
tessivo::Result<nlohmann::ordered_json> ReadRouterConfigJSON(const std::string& path);

// "op PATH: reason", the reason in lower case as the C library words it.
tessivo::Error FileError(const char* op, const std::string& path, int code);

// The file's base name without its extension: "routers/fast.YAML" gives "fast".
std::string BaseNameWithoutExtension(const std::string& path);

}  // namespace quorvex::detail
