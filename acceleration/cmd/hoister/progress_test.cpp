/*
 * Plays scripted downloads against a fake clock and compares their output exactly. Watch sets the
 * clock, feeds each step's bytes to a Progress and gathers two streams: the log records, which it
 * returns, and the terminal text, which it appends to its argument. One test runs a table of cases
 * through Watch, the other checks the size formatting alone.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hoister {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t MiB = 1 << 20;

struct Step {
  std::chrono::milliseconds at;  // since the start
  uint64_t bytes;                // arriving then
};

struct Case {
  const char* name;
  bool terminal;
  std::optional<uint64_t> size;
  std::vector<Step> steps;
  std::vector<std::string> records;  // each without its time
  std::string terminal_text;
};

// Records without the time, which the fake clock does not drive.
std::vector<std::string> Watch(const Case& c, std::string& terminal) {
  std::vector<std::string> records;
  auto logger =
      std::make_shared<tessivo::log::Logger>(tessivo::log::Level::Info, [&](std::string_view line) {
        // Drops what stands before "level=". Without a match find gives npos, and npos + 1 wraps
        // to 0, so the line stays whole and the comparison shows it.
        line = line.substr(line.find(" level=") + 1);
        if (line.ends_with('\n')) line.remove_suffix(1);
        records.emplace_back(line);
      });
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  auto now = start;
  {
    // The clock reads `now` by reference, so a step only has to assign it. `p` ends with this
    // block, which puts the bytes its destructor writes into `terminal` before Watch returns.
    Progress p(logger, "releases/1.0/router-linux-arm64", c.size,
               {.terminal = c.terminal,
                .now = [&] { return now; },
                .terminal_out = [&](std::string_view s) { terminal += s; }});
    for (const auto& s : c.steps) {
      now = start + s.at;
      p.Add(s.bytes);
    }
  }
  return records;
}

TEST(Progress, RecordsInALogAndTheLineOnATerminal) {
  const std::string started =
      "level=INFO msg=downloading key=releases/1.0/router-linux-arm64 size=104857600";
  // Rates are averages since the start and the time left is rounded up. In the stall case 2 MiB in
  // 70 s is 29.3 KiB/s, and the other 98 MiB take 3430 s, or 57m10s. In the first terminal case
  // the bytes at 1100 ms come 100 ms after a redraw and draw nothing, but they count in the next
  // line: 4 MiB at 2 s, 2 MiB/s, 96 MiB left in 48 s.
  const Case cases[] = {
      {"a log gets at most one progress record every 10 s, however often bytes come",
       false,
       100 * MiB,
       {{1s, MiB},
        {9999ms, MiB},
        {10s, MiB},
        {15s, MiB},
        {19999ms, MiB},
        {20s, MiB},
        {20001ms, MiB}},
       {started,
        // 3 MiB in 10 s: 307.2 KiB/s, and the 97 MiB left take 323.3 s at that rate.
        "level=INFO msg=\"download progress\" bytes=3145728 size=104857600 rate=307.2KiB/s "
        "left=5m24s",
        "level=INFO msg=\"download progress\" bytes=6291456 size=104857600 rate=307.2KiB/s "
        "left=5m14s"},
       ""},
      {"a stall of a minute is one record when bytes come again",
       false,
       100 * MiB,
       {{2s, MiB}, {70s, MiB}},
       {started,
        "level=INFO msg=\"download progress\" bytes=2097152 size=104857600 rate=29.3KiB/s "
        "left=57m10s"},
       ""},
      {"a fast download has no progress record",
       false,
       2 * MiB,
       {{1s, MiB}, {2s, MiB}},
       {"level=INFO msg=downloading key=releases/1.0/router-linux-arm64 size=2097152"},
       ""},
      {"without a length: no size and no time left",
       false,
       std::nullopt,
       {{10s, 5 * MiB}},
       {"level=INFO msg=downloading key=releases/1.0/router-linux-arm64",
        "level=INFO msg=\"download progress\" bytes=5242880 rate=512.0KiB/s"},
       ""},
      {"a terminal gets a line redrawn at most every 200 ms and cleared at the end",
       true,
       100 * MiB,
       {{1s, MiB}, {1100ms, MiB}, {2s, 2 * MiB}, {10s, 10 * MiB}},
       {started},
       "\rdownloading 1.0 MiB of 100.0 MiB, 1.0 MiB/s, 1m39s left\x1b[K"
       "\rdownloading 4.0 MiB of 100.0 MiB, 2.0 MiB/s, 48s left\x1b[K"
       "\rdownloading 14.0 MiB of 100.0 MiB, 1.4 MiB/s, 1m2s left\x1b[K"
       "\r\x1b[K"},
      {"a terminal line without a length",
       true,
       std::nullopt,
       {{2s, 3 * MiB}},
       {"level=INFO msg=downloading key=releases/1.0/router-linux-arm64"},
       "\rdownloading 3.0 MiB, 1.5 MiB/s\x1b[K\r\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string terminal;
    // Watch has to run first, as it fills `terminal` for the comparison after it.
    EXPECT_EQ(Watch(c, terminal), c.records);
    EXPECT_EQ(terminal, c.terminal_text);
  }
}

TEST(Progress, HumanBytes) {
  // Both sides of the first unit change are here: 1023 is still whole bytes, 1024 gets a unit and
  // one decimal.
  const std::pair<double, const char*> cases[] = {
      {0, "0 B"},        {1023, "1023 B"},       {1024, "1.0 KiB"},
      {1536, "1.5 KiB"}, {5.5 * MiB, "5.5 MiB"}, {3.0 * 1024 * 1024 * 1024, "3.0 GiB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace hoister
