#include "tessivo/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tessivo::log {
namespace {

TEST(Log, RecordFormat) {
  const Error err("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_EQ(FormatRecord("T", Level::Info, "gateway listening",
                         {{"addr", ":8081"}, {"upstream", "http://127.0.0.1:8080"}}),
            "time=T level=INFO msg=\"gateway listening\" addr=:8081 upstream=http://127.0.0.1:8080");
  EXPECT_EQ(FormatRecord("T", Level::Error, "x", {{"error", err}, {"empty", ""}, {"eq", "a=b"},
                                                  {"q", "say \"x\""}, {"n", 42}, {"nl", "a\nb"}}),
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
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=w\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=e"), std::string::npos);
}

}  // namespace
}  // namespace tessivo::log
