/*
 * Builds object keys and turns the bodies of the pointer and the sidecar into checked values,
 * working on its arguments alone. BinaryKey hands its parts to JoinPath, where a ".." in one part
 * can remove the part before it. It does not check the version itself, so a version has to pass
 * CheckVersion first, as ParsePointer makes sure for the one it returns.
 */
#include "release.hpp"

#include "tessivo/encoding.hpp"
#include "tessivo/text.hpp"

namespace hoister {

std::string JoinPath(const std::vector<std::string_view>& elements) {
  std::string joined;
  for (const auto e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  // Nothing to join gives "", while elements that cancel out, such as "a" and "..", give "." at
  // the end.
  if (joined.empty()) return "";
  const bool rooted = joined.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the last kept part. With none to remove it is dropped under a root and kept
      // in a relative path, so "/.." becomes "/" but "../a" stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string BinaryKey(std::string_view prefix, std::string_view version, std::string_view binary,
                      std::string_view arch) {
  const std::string name = std::string(binary) + "-linux-" + std::string(arch);
  return JoinPath({prefix, version, name});
}

std::string SidecarKey(const std::string& binary_key) { return binary_key + ".sha256"; }

tessivo::Status CheckVersion(std::string_view version) {
  const std::string what = tessivo::Quote(version) + " is not a version: ";
  if (version.empty()) return tessivo::Fail(what + "it is empty");
  if (version == "." || version == "..") return tessivo::Fail(what + "it is a dot segment");
  for (const char c : version) {
    if (c == '/') return tessivo::Fail(what + "it holds a \"/\"");
    // Bytes above 0x7e fail whether char is signed or not: they are either negative, and so below
    // '!', or above '~'.
    if (c < '!' || c > '~') {
      return tessivo::Fail(what + "it holds " + tessivo::Quote(std::string(1, c)) +
                           ", which is not a visible character");
    }
  }
  return {};
}

tessivo::Result<std::string> ParsePointer(std::string_view body) {
  // The cut comes before the trim, so leading white space uses up part of the limit.
  const std::string_view version = tessivo::TrimASCII(body.substr(0, kSmallObjectLimit));
  if (version.empty()) return tessivo::Fail("the pointer is empty");
  if (auto st = CheckVersion(version); !st) return tessivo::Fail(st.error());
  return std::string(version);
}

tessivo::Result<std::string> parseChecksum(std::string_view body) {
  const std::string_view text = tessivo::TrimASCII(body.substr(0, kSmallObjectLimit));
  // Only a space ends the digest. Without one, find gives npos and the whole text is the
  // candidate, so a tab and a name after the digest fail the length check.
  const std::string_view candidate = text.substr(0, text.find(' '));
  if (candidate.size() != 64) return tessivo::Fail(tessivo::Quote(candidate) + " is not a sha256");
  for (const char c : candidate) {
    if (tessivo::HexDigitValue(c) < 0) {
      return tessivo::Fail(tessivo::Error::Wrap(
          tessivo::Quote(candidate) + " is not a sha256",
          tessivo::Error("invalid hexadecimal digit " + tessivo::Quote(std::string(1, c)))));
    }
  }
  return std::string(candidate);
}

}  // namespace hoister
