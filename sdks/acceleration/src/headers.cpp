/*
 * Keeps header fields as a list in the order they were added, where several may share a name.
 * Names are put in canonical case on the way in, while lookups and removals compare them without
 * regard to ASCII case.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "acceleration/http.hpp"
#include "tessivo/text.hpp"

namespace acceleration {
namespace {

// The characters of an HTTP token (RFC 9110), which is what a header name is.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    // One byte outside the token set, such as a space, leaves the whole name as the caller spelt
    // it.
    return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = Lower(c);
    // Only the first letter and one right after a hyphen become capitals: "x-REQUEST-id" gives
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Every field of that name goes first, so the new one is last in the list.
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return tessivo::EqualFoldASCII(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (tessivo::EqualFoldASCII(n, name)) return v;
  }
  // An empty value gives the same result as a missing field; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : fields_) {
    if (tessivo::EqualFoldASCII(n, name)) values.push_back(v);
  }
  return values;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return tessivo::EqualFoldASCII(f.first, name); });
}

}  // namespace acceleration
