/*
 * Finds router configuration files in a directory and turns the text of one into JSON. Listing and
 * reading are separate steps: the first returns sorted paths, the second takes one path through
 * open, read, YAML parse and conversion, and stops at the first failure. File system failures in
 * both get their wording from FileError.
 */
#include "files.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessivo/text.hpp"
#include "yaml_json.hpp"

namespace quorvex::detail {
namespace {

namespace fs = std::filesystem;
using tessivo::Error;
using tessivo::Fail;

}  // namespace

// Takes the code as an argument because it comes from errno in some callers and from a
// std::error_code in others.
Error FileError(const char* op, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  // The cast to unsigned char is needed since tolower is undefined for negative values.
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(std::string(op) + " " + path + ": " + reason);
}

std::string BaseNameWithoutExtension(const std::string& path) {
  std::string base = fs::path(path).filename().string();
  // Only the last dot counts: "a.b.yaml" gives "a.b".
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

tessivo::Result<std::vector<std::string>> routerConfigFiles(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return Fail(Error::Wrap("quorvex: reading " + dir, FileError("open", dir, ec.value())));
  }
  std::vector<std::string> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Kept apart from ec, so that an entry whose type cannot be read does not end the listing as
    // an error.
    std::error_code type_ec;
    // Looks at the link itself, so a symbolic link to a directory is not skipped here.
    if (fs::is_directory(it->symlink_status(type_ec))) continue;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = tessivo::ToLowerASCII(name.substr(dot));
    if (std::find(routerFiles.begin(), routerFiles.end(), ext) == routerFiles.end()) continue;
    // Normalising drops doubled or "./" parts: "./routers/" and "a.yaml" give "routers/a.yaml".
    paths.push_back((fs::path(dir) / name).lexically_normal().string());
  }
  // Reached with ec set when a step of the iteration failed; the partial list is then dropped.
  if (ec) {
    return Fail(Error::Wrap("quorvex: reading " + dir, FileError("readdirent", dir, ec.value())));
  }
  // Directory order is unspecified. In byte order "B.yaml" comes before "a.yaml".
  std::sort(paths.begin(), paths.end());
  return paths;
}

tessivo::Result<nlohmann::ordered_json> ReadRouterConfigJSON(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::Wrap("quorvex: reading " + path, FileError("open", path, errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return Fail(Error::Wrap("quorvex: reading " + path, FileError("read", path, errno)));
  // A directory can open as a stream and yield no text. Without this check before the parse it
  // would be reported as a file that describes no config.
  if (std::error_code ec; fs::is_directory(path, ec)) {
    return Fail(Error::Wrap("quorvex: reading " + path, FileError("read", path, EISDIR)));
  }

  YAML::Node doc;
  try {
    doc = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    return Fail(Error::Wrap("quorvex: " + path + " is not valid YAML", Error(e.what())));
  }
  if (!doc || doc.IsNull()) return Fail("quorvex: " + path + " describes no config");
  auto j = YAMLToJSON(doc);
  if (!j) return Fail(Error::Wrap("quorvex: " + path, j.error()));
  return j;
}

}  // namespace quorvex::detail
