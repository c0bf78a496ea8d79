#include "target.hpp"

#include <boost/url/parse.hpp>

#include "tessivo/encoding.hpp"

namespace gateway {

namespace {

// Percent-decodes an origin-form path; nullopt on a bad escape or a control character.
std::optional<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%') {
      if (i + 2 >= path.size() || tessivo::HexDigitValue(path[i + 1]) < 0 ||
          tessivo::HexDigitValue(path[i + 2]) < 0)
        return std::nullopt;
      out.push_back(static_cast<char>(tessivo::HexDigitValue(path[i + 1]) * 16 +
                                      tessivo::HexDigitValue(path[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether a decoded path has a "." or ".." segment: a router that normalises paths would serve
// what lies outside the base path the gateway joins it to. Decoded first, so that "%2e%2e" and
// "..%2f" count too.
bool HasDotSegment(std::string_view decoded) {
  while (!decoded.empty()) {
    const size_t slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    decoded.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view raw) {
  Target t;
  const size_t q = raw.find('?');
  std::string_view path = raw.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view query = raw.substr(q + 1);
    query = query.substr(0, query.find('#'));
    for (const char c : query) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    }
    t.query = std::string(query);
  }
  if (path.starts_with('/')) {
    auto decoded = DecodePath(path);
    if (!decoded || HasDotSegment(*decoded)) return std::nullopt;
    t.health = *decoded == "/health";
    t.path = std::string(path);
    return t;
  }
  // Absolute form ("http://host/path"), or "*".
  if (path == "*") {
    t.path = "*";
    return t;
  }
  auto u = boost::urls::parse_absolute_uri(path);
  if (!u || HasDotSegment(u->path())) return std::nullopt;
  t.path = std::string(u->encoded_path());
  t.health = u->path() == "/health";
  return t;
}

}  // namespace gateway
