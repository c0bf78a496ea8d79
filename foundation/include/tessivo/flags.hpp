// Command-line flags: -name value, -name=value, --name likewise; a boolean is -name or
// -name=false; parsing stops at the first non-flag or after "--"; -h and -help ask for the
// usage. Integers take 0x, 0o, 0b and leading-0 octal; durations read like 1h30m or 300ms.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessivo/error.hpp"

namespace tessivo {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  // An integer that must lie in [min, max]; any other value is a bad flag value ("value out of
  // range").
  void Int(std::string name, int64_t* target, std::string usage, int64_t min, int64_t max);
  // File permission bits and the three special bits (0 to 07777), in any integer form; the
  // usage shows the default in octal, as modes are written.
  void FileMode(std::string name, int64_t* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError, `error` says why.
  Outcome Parse(const std::vector<std::string>& args);

  // Parses a program's arguments (after its name) the way the programs do: asked for help, the
  // usage goes to standard error and the result is 0; after a bad flag, the error and the usage
  // go there and the result is 2. None when the program should go on.
  std::optional<int> ParseCommandLine(int argc, char** argv);

  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& ErrorText() const { return error_; }
  // "Usage of NAME:" and one entry per flag, sorted by name, with its default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string default_text;
    bool is_bool = false;
    std::string type_name;
    std::function<Status(std::string_view)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Integer text in the forms the flags accept.
Result<int64_t> ParseFlagInt(std::string_view s);
// Duration text: a sequence of decimal numbers with units ns, us, µs, ms, s, m, h; "0" alone.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tessivo
