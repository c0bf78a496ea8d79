/*
 * Checks the flag parser on whole argument lists, and the number and duration helpers directly.
 * The tests register local variables as targets, so the effect of a parse can be read from them as
 * well as from its outcome and error text.
 */
#include "tessivo/flags.hpp"

#include <gtest/gtest.h>

namespace tessivo {
namespace {

using namespace std::chrono_literals;

TEST(Flags, Forms) {
  std::string s = "def";
  int64_t n = 0;
  bool b = false;
  std::chrono::nanoseconds d = 5min;
  FlagSet fs("tool");
  fs.String("name", &s, "a name");
  fs.Int("mode", &n, "a mode");
  fs.Bool("v", &b, "verbose");
  fs.Duration("timeout", &d, "a timeout");
  // -v is followed by another flag and takes nothing from it. "rest" ends the flags, so "-v=false"
  // stays an argument and b remains true.
  ASSERT_EQ(
      fs.Parse({"--name=x", "-mode", "0o755", "-v", "--timeout", "1h30m", "rest", "-v=false"}),
      FlagSet::Outcome::kOk);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, 0755);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 90min);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest", "-v=false"}));
}

TEST(Flags, HelpAndErrors) {
  bool b = false;
  int64_t n = 0;
  FlagSet fs("tool");
  fs.Bool("v", &b, "verbose");
  fs.Int("n", &n, "count");
  EXPECT_EQ(fs.Parse({"-h"}), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs.Parse({"--help"}), FlagSet::Outcome::kHelp);
  EXPECT_EQ(fs.Parse({"-nope"}), FlagSet::Outcome::kError);
  EXPECT_EQ(fs.ErrorText(), "flag provided but not defined: -nope");
  EXPECT_EQ(fs.Parse({"-n"}), FlagSet::Outcome::kError);
  EXPECT_EQ(fs.Parse({"-n", "12x"}), FlagSet::Outcome::kError);
  EXPECT_EQ(fs.Parse({"-v=maybe"}), FlagSet::Outcome::kError);
}

TEST(Flags, ABoundedIntRefusesValuesOutsideItsRange) {
  int64_t mode = 0755;
  FlagSet fs("tool");
  fs.Int("mode", &mode, "a mode", 0, 07777);
  // 010000 is octal for 4096, one above 07777. The last two are 2^32 and 2^32 + 493: cut to 32
  // bits they would look like 0 and 0755, so they show that the check sees the full 64 bits.
  for (const char* bad : {"-1", "010000", "4294967296", "0x1000001ed"}) {
    EXPECT_EQ(fs.Parse({"-mode", bad}), FlagSet::Outcome::kError) << bad;
    EXPECT_EQ(fs.ErrorText(),
              "invalid value \"" + std::string(bad) + "\" for flag -mode: value out of range");
    EXPECT_EQ(mode, 0755) << bad;
  }
  ASSERT_EQ(fs.Parse({"-mode=07777"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(mode, 07777);
  ASSERT_EQ(fs.Parse({"-mode=0"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(mode, 0);
}

TEST(Flags, AFileModeIsBoundedAndItsDefaultShownInOctal) {
  const std::pair<int64_t, const char*> cases[] = {
      {0755, "(default 0755)"}, {04711, "(default 04711)"}, {0644, "(default 0644)"}};
  for (const auto& [start, shown] : cases) {
    int64_t mode = start;
    // The default text is taken at registration, so each case needs its own set, filled after mode
    // has its start value.
    FlagSet fs("tool");
    fs.FileMode("mode", &mode, "file mode");
    EXPECT_NE(fs.Usage().find("\tfile mode " + std::string(shown) + "\n"), std::string::npos)
        << fs.Usage();
  }
  int64_t mode = 0755;
  FlagSet fs("tool");
  fs.FileMode("mode", &mode, "file mode");
  EXPECT_EQ(fs.Parse({"-mode", "010000"}), FlagSet::Outcome::kError);
  EXPECT_EQ(fs.Parse({"-mode", "-1"}), FlagSet::Outcome::kError);
  ASSERT_EQ(fs.Parse({"-mode", "0o640"}), FlagSet::Outcome::kOk);
  EXPECT_EQ(mode, 0640);
}

TEST(Flags, Numbers) {
  const struct {
    std::string in;
    int64_t want;
  } ints[] = {{"493", 493},         {"0755", 493}, {"0o755", 493}, {"0x1ed", 493},
              {"0b111101101", 493}, {"-8", -8},    {"0", 0}};
  for (const auto& c : ints) EXPECT_EQ(ParseFlagInt(c.in).value(), c.want) << c.in;
  // In turn: no digits, a prefix with none after it, a digit outside octal, one above INT64_MAX,
  // and text left over at the dot.
  for (const char* bad : {"", "0x", "08", "9223372036854775808", "1.5"}) {
    EXPECT_FALSE(ParseFlagInt(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("300ms").value(), 300ms);
  EXPECT_EQ(ParseDuration("1.5s").value(), 1500ms);
  EXPECT_EQ(ParseDuration("0").value(), 0s);
  // These lack, in turn, any text, a unit, a known unit and a number; the last has a sign inside,
  // which ends up in the unit.
  for (const char* bad : {"", "5", "1x", "s", "1h-3m"})
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  EXPECT_EQ(FormatDuration(5min), "5m0s");
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(300ms), "300ms");
}

}  // namespace
}  // namespace tessivo
