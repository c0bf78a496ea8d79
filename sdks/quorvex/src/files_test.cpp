/*
 * Checks the listing and reading of configuration files against real files in a temporary
 * directory. Tests write small files through the fixture, pass the paths on, and compare whole
 * messages where this library words them, but only the start where the YAML parser or the
 * converter supplies the rest.
 */
#include "files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvex::detail {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("quorvex-files-" + std::to_string(::getpid()));
    // Removes what an aborted run with the same process id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  fs::path dir;
};

TEST_F(FilesTest, OnlyYAMLFilesOfTheDirectoryInByteOrder) {
  Write("b.yaml", "{}");
  Write("a.YML", "{}");
  Write("notes.txt", "");
  Write("Makefile", "");
  // A directory with a matching extension: neither it nor the file inside it may be listed.
  fs::create_directories(dir / "c.yaml");
  Write("c.yaml/inner.yaml", "{}");
  // The trailing slash must not show up doubled in the results, and "a.YML" keeps its upper case.
  EXPECT_EQ(routerConfigFiles(dir.string() + "/").value(),
            (std::vector<std::string>{(dir / "a.YML").string(), (dir / "b.yaml").string()}));

  const std::string missing = (dir / "nope").string();
  // The directory appears twice: once for what was being done, once for the call that failed.
  EXPECT_EQ(routerConfigFiles(missing).error().Message(),
            "quorvex: reading " + missing + ": open " + missing + ": no such file or directory");
}

TEST_F(FilesTest, ReadingOneFile) {
  EXPECT_EQ(ReadRouterConfigJSON(Write("f.yaml", "stt:\n  diarize: true\n")).value().dump(),
            R"({"stt":{"diarize":true}})");
  for (const char* nothing : {"", "# only a comment\n", "null\n", "~"}) {
    const std::string p = Write("n.yaml", nothing);
    EXPECT_EQ(ReadRouterConfigJSON(p).error().Message(), "quorvex: " + p + " describes no config")
        << nothing;
  }
  const std::string bad = Write("bad.yaml", "stt: [unclosed\n");
  EXPECT_TRUE(ReadRouterConfigJSON(bad).error().Message().starts_with("quorvex: " + bad +
                                                                      " is not valid YAML: "));
  // Valid YAML, but its key is a number, which the conversion to JSON refuses.
  const std::string key = Write("key.yaml", "42: x\n");
  EXPECT_TRUE(ReadRouterConfigJSON(key).error().Message().starts_with("quorvex: " + key + ": "));
  EXPECT_TRUE(ReadRouterConfigJSON((dir / "gone.yaml").string())
                  .error()
                  .Message()
                  .starts_with("quorvex: reading "));
  EXPECT_EQ(BaseNameWithoutExtension("routers/stt-realtime-fast.YAML"), "stt-realtime-fast");
}

}  // namespace
}  // namespace quorvex::detail
