/*
 * Reads command-line flags into variables owned by the caller. Each registering method stores,
 * under the flag's name, a usage text, the target's current value as default text and a setter
 * that parses, checks and then writes through the target pointer. Parse looks up each name and
 * runs its setter, and Usage prints the same entries. Targets must therefore hold their defaults
 * before registration and stay alive as long as the set may parse.
 */
#include "tessivo/flags.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

namespace tessivo {

// Takes a sign, then decimal digits or a prefixed form: 0x, 0o, 0b, or a bare leading 0 for octal,
// so "0755" and "0x1ed" both give 493. The magnitude is read unsigned and the sign applied last.
Result<int64_t> ParseFlagInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. In "08" the 0 counts as an octal prefix,
  // and the 8 then fails to parse.
  if (digits.size() > 1 && digits[0] == '0') {
    const char p = static_cast<char>(digits[1] | 0x20);
    if (p == 'x')
      base = 16, digits.remove_prefix(2);
    else if (p == 'o')
      base = 8, digits.remove_prefix(2);
    else if (p == 'b')
      base = 2, digits.remove_prefix(2);
    else
      base = 8, digits.remove_prefix(1);
  }
  uint64_t v = 0;
  const char* last = digits.data() + digits.size();
  const auto r = std::from_chars(digits.data(), last, v, base);
  // The whole text must be consumed: "12x" stops at the x. A bare "0x" leaves no digits, and a
  // second sign fails because an unsigned parse takes none.
  if (digits.empty() || r.ec != std::errc() || r.ptr != last) {
    return Fail("parse error");
  }
  // The negative side reaches one further: 9223372036854775808 is refused, but with a minus it is
  // INT64_MIN. Negating in unsigned arithmetic below keeps that case from overflowing.
  if (v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return Fail("value out of range");
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Sums number-and-unit pairs in nanoseconds, so "1h30m" is 3600e9 + 30 * 60e9 = 5400e9. One sign
// may stand in front and covers the whole sum.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Fail("time: invalid duration \"" + orig + "\""); };
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0 || (i == 1 && s[0] == '.')) return bad();
    long double number = 0;
    {
      double d = 0;
      const auto r = std::from_chars(s.data(), s.data() + i, d);
      if (r.ec != std::errc() || r.ptr != s.data() + i) return bad();
      number = d;
    }
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    // A unit runs up to the next digit or dot, so "1h-3m" yields the unit "h-" and fails, and "5"
    // fails with an empty one.
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return bad();
    total += number * scale;
  }
  // Checked before llround, whose result is unspecified for a value outside its range.
  if (total > static_cast<long double>(INT64_MAX)) return bad();
  const auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      // Adding unit keeps the fraction's leading zeros: for v = 1050000 and unit = 1000000, rem is
      // 50000, the sum prints as 1050000, and without its first digit that is 050000, trimmed to
      // 05 for "1.05".
      std::string f = std::to_string(rem + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "\xc2\xb5s";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  std::string out;
  const uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  const uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  out += frac(u, 1000000000) + "s";
  return sign + out;
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_[name] = {std::move(usage), *target, false, "string", [target](std::string_view v) {
                    *target = std::string(v);
                    return Status{};
                  }};
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  Int(std::move(name), target, std::move(usage), INT64_MIN, INT64_MAX);
}

// Both bounds are inclusive and checked before the write, so a refused value leaves the target as
// it was.
void FlagSet::Int(std::string name, int64_t* target, std::string usage, int64_t min, int64_t max) {
  flags_[name] = {std::move(usage), std::to_string(*target), false, "int",
                  [target, min, max](std::string_view v) -> Status {
                    auto n = ParseFlagInt(v);
                    if (!n) return Fail(n.error());
                    if (*n < min || *n > max) return Fail("value out of range");
                    *target = *n;
                    return {};
                  }};
}

void FlagSet::FileMode(std::string name, int64_t* target, std::string usage) {
  // The name is copied, not moved, because the entry is looked up again below to replace the
  // decimal default, such as 493, by its octal form, 0755.
  Int(name, target, std::move(usage), 0, 07777);
  char octal[16];
  std::snprintf(octal, sizeof octal, "%#llo", static_cast<unsigned long long>(*target));
  flags_[name].default_text = octal;
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_[name] = {
      std::move(usage), *target ? "true" : "false", true, "",
      [target](std::string_view v) -> Status {
        if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
          *target = true;
        } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" ||
                   v == "False") {
          *target = false;
        } else {
          return Fail("parse error");
        }
        return {};
      }};
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  flags_[name] = {std::move(usage), FormatDuration(*target), false, "duration",
                  [target](std::string_view v) -> Status {
                    auto d = ParseDuration(v);
                    if (!d) return Fail("parse error");
                    *target = *d;
                    return {};
                  }};
}

// Works through the arguments in order and stops at the first that is no flag, a lone "-"
// included. Setters write as they go, so an error can leave earlier targets changed; rest_ is
// replaced only on success.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + std::string(a);
      return Outcome::kError;
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a program may register its own h or help flag.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A bool never takes the next argument: in "-v false" the word false ends the flags. A
      // missing value becomes "true", which the setter accepts, so a failure here means that value
      // is present.
      if (auto st = f.set(value.value_or("true")); !st) {
        error_ = "invalid boolean value \"" + std::string(*value) + "\" for -" + std::string(name) +
                 ": " + st.error().Message();
        return Outcome::kError;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, so "-mode -1" passes -1 as the value.
      value = args[++i];
    }
    if (auto st = f.set(*value); !st) {
      error_ = "invalid value \"" + std::string(*value) + "\" for flag -" + std::string(name) +
               ": " + st.error().Message();
      return Outcome::kError;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.type_name.empty()) out += " " + f.type_name;
    out += "\n    \t" + f.usage;
    const bool zero = f.default_text.empty() || f.default_text == "false" ||
                      f.default_text == "0" || f.default_text == "0s";
    if (!zero) {
      out += f.type_name == "string" ? " (default \"" + f.default_text + "\")"
                                     : " (default " + f.default_text + ")";
    }
    out += "\n";
  }
  return out;
}

// Returns the exit status to end with, 0 after help and 2 after an error, or nothing when the
// program should go on. The program name in argv[0] is skipped, so argc must be at least 1.
std::optional<int> FlagSet::ParseCommandLine(int argc, char** argv) {
  switch (Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    case Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      return 0;
    case Outcome::kError:
      std::fprintf(stderr, "%s\n%s", ErrorText().c_str(), Usage().c_str());
      return 2;
    case Outcome::kOk:
      break;
  }
  return std::nullopt;
}

}  // namespace tessivo
