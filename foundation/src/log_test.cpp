/*
 * Checks the exact text of records, the level filter and the swapping of the default logger. Where
 * output matters, a sink copies each line into a local vector, since it is given only a view.
 */
#include "tessivo/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tessivo::log {
namespace {

TEST(Log, RecordFormat) {
  const Error err("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(
      FormatRecord("T", Level::Info, "gateway listening",
                   {{"addr", ":8081"}, {"upstream", "http://127.0.0.1:8080"}}),
      "time=T level=INFO msg=\"gateway listening\" addr=:8081 upstream=http://127.0.0.1:8080");
  // The fixed time "T" makes the whole line comparable. The real newline in the last value must
  // come out as an escape, which keeps the record on one line.
  EXPECT_EQ(FormatRecord("T", Level::Error, "x",
                         {{"error", err},
                          {"empty", ""},
                          {"eq", "a=b"},
                          {"q", "say \"x\""},
                          {"n", 42},
                          {"nl", "a\nb"}}),
            "time=T level=ERROR msg=x error=\"dial tcp 127.0.0.1:1: connect: connection refused\" "
            "empty=\"\" eq=\"a=b\" q=\"say \\\"x\\\"\" n=42 nl=\"a\\nb\"");
}

TEST(Log, DropsRecordsBelowTheMinimumAndStampsTheTime) {
  std::vector<std::string> lines;
  Logger logger(Level::Warn, [&](std::string_view l) { lines.emplace_back(l); });
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  ASSERT_EQ(lines.size(), 2u);
  // The offset may be Z or signed hours and minutes, so the test holds in any time zone. The
  // pattern also requires the closing newline that Log adds.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=w\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=e"), std::string::npos);
}

// The libraries log through the default logger; a caller that hands over a logger and later none
// gets the standard-error logger back instead of a null one the next record would crash on.
TEST(Log, TheDefaultLoggerIsReplacedAndANullOnePutsTheStandardOneBack) {
  // The default logger is shared by the whole process, so it is put back at the end. The sink set
  // below refers to the local vector and must not stay installed after it is gone.
  const auto before = Default();
  std::vector<std::string> lines;
  SetDefault(
      std::make_shared<Logger>(Level::Info, [&](std::string_view l) { lines.emplace_back(l); }));
  Default()->Info("mine");
  EXPECT_EQ(lines.size(), 1u);
  SetDefault(nullptr);
  ASSERT_NE(Default(), nullptr);
  EXPECT_EQ(Default()->MinLevel(), Level::Info);
  Default()->Debug("dropped, and not a crash");
  EXPECT_EQ(lines.size(), 1u);
  SetDefault(before);
}

}  // namespace
}  // namespace tessivo::log
