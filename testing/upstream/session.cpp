// The parts of the stand-in upstream's sessions that do not depend on the stream.
#include "testing/upstream/session.hpp"

namespace tessivo::test::upstream {

bool g_verbose = false;

char* BytePattern() {
  static std::array<char, kPiece + 26> pattern = [] {
    std::array<char, kPiece + 26> p{};
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>('a' + i % 26);
    return p;
  }();
  return pattern.data();
}

namespace {

// Bytes outside printable ASCII are written as \u00XX, one escape per byte, so a test can get the
// exact octets back by reading each code point as a byte.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string EchoJson(const Request& req, std::uint64_t body_bytes, const std::string& sha256) {
  std::string j;
  j.reserve(256);
  j += "{\"method\":";
  AppendJsonString(j, req.method_string());
  j += ",\"target\":";
  AppendJsonString(j, req.target());
  j += ",\"headers\":[";
  bool first = true;
  for (const auto& field : req) {
    if (!first) j += ',';
    first = false;
    j += '[';
    AppendJsonString(j, field.name_string());
    j += ',';
    AppendJsonString(j, field.value());
    j += ']';
  }
  j += "],\"body_bytes\":";
  j += std::to_string(body_bytes);
  j += ",\"body_sha256\":\"";
  j += sha256;
  j += "\"}";
  return j;
}

std::optional<unsigned> ParseStatus(std::string_view s) {
  auto v = ParseNumber<unsigned>(s);
  if (!v || s.size() != 3 || *v < 200) return std::nullopt;
  return v;
}

}  // namespace tessivo::test::upstream
