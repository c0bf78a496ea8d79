// Numbers in the stand-in upstream's options and routes: the whole text in decimal, or nothing.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace tessivo::test::upstream {

template <class T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace tessivo::test::upstream
