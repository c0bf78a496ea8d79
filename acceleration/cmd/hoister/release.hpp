// The release bucket's layout and the two small objects the installer reads from it: the
// registry pointer (a version) and the checksum sidecar (a SHA-256).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessivo/error.hpp"

namespace hoister {

// Of a pointer or a sidecar, at most this much of the body is read.
inline constexpr size_t kSmallObjectLimit = 256;

// Joins path elements with "/" and cleans the result: empty elements dropped, "." removed, ".."
// taking the element before it, runs of "/" collapsed, no trailing "/"; a leading "/" stays.
std::string JoinPath(const std::vector<std::string_view>& elements);

// The release binary's key: prefix / version / "<binary>-linux-<arch>", cleaned.
std::string BinaryKey(std::string_view prefix, std::string_view version, std::string_view binary,
                      std::string_view arch);

// The checksum sidecar's key: the binary's key followed by ".sha256".
std::string SidecarKey(const std::string& binary_key);

// Checks a version before it goes into an object key: one path segment of visible ASCII
// characters (no blank, no control character, no byte above 0x7e), without "/", and neither "."
// nor "..". Anything else could make the key name an object outside the release's directory.
tessivo::Status CheckVersion(std::string_view version);

// The version a pointer body names: the body without surrounding white space, checked as above.
tessivo::Result<std::string> ParsePointer(std::string_view body);

// The digest a sidecar body starts with, exactly as written.
tessivo::Result<std::string> parseChecksum(std::string_view body);

}  // namespace hoister
