// earshot run as a process in a directory tree of its own (tmp/a/b/c, the dotenv file at tmp/.env)
// against the stand-in router; and its printing, its dotenv loader and its fatal line in-process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "earshot.hpp"
#include "quorvex/client.hpp"
#include "quorvex/recorded.hpp"
#include "testing/router/standin_router.hpp"

namespace earshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvex::Transcript;
using tessivo::test::ExitStatus;
using tessivo::test::Process;
using tessivo::test::StandinRouter;
using tessivo::test::Stream;
using Env = std::vector<std::pair<std::string, std::string>>;

// ---- In-process: what gets printed, the dotenv file, the fatal line ----

TEST(Report, PrintsFinalResultsAndErrorReportsOnly) {
  auto channel = std::make_shared<quorvex::Channel<Transcript>>(quorvex::events);
  const Transcript sent[] = {
      {.Text = "hel", .Speaker = "2", .Provider = "p", .Model = "m"},  // interim
      {.Text = "hello", .Final = true, .Speaker = "2", .Provider = "p", .Model = "m"},
      {.Text = "no one in particular", .Final = true, .Provider = "p", .Model = "m"},
      {.Text = "lost",
       .Final = true,
       .Speaker = "1",
       .Provider = "p",
       .Model = "m",
       .Error = "cut off"},
      {.Error = "quota exceeded"},
      {},  // another typed message of the router
  };
  for (const auto& t : sent) ASSERT_TRUE(channel->Send(t));
  channel->Close();

  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  report(quorvex::Receiver<Transcript>(channel), out);  // returns once the stream has ended
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);

  EXPECT_EQ(printed,
            "\np/m: speaker 2: hello\n"
            "\np/m: no one in particular\n"
            "\nerror: cut off\n"
            "\nerror: quota exceeded\n");
}

TEST(Dotenv, ReadsTheCommonForms) {
  const struct {
    const char* text;
    Env want;
  } cases[] = {
      {"A=1\nB = two words \n", {{"A", "1"}, {"B", "two words"}}},
      {"\n# a comment\n  \r\nexport A=1\n\texport  B=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"A=x # note\nB=x#y\nC=\nD=  # nothing\nE=#x\n",
       {{"A", "x"}, {"B", "x#y"}, {"C", ""}, {"D", ""}, {"E", "#x"}}},
      {"A='a \\n # b' # note\nB=\"say \\\"hi\\\"\\n\\\\\" trailing\n",
       {{"A", "a \\n # b"}, {"B", "say \"hi\"\n\\"}}},
      {"A=\"one\ntwo\"\nB='x\ny'\nC=3", {{"A", "one\ntwo"}, {"B", "x\ny"}, {"C", "3"}}},
      {"A='unclosed\nB=2\n", {{"B", "2"}}},
      {"no assignment\n=1\nBAD KEY=1\nexport\nA.b_9=ok\n", {{"A.b_9", "ok"}}},
      {"URL=http://h/?a=b&c=d\n", {{"URL", "http://h/?a=b&c=d"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDotenv(c.text), c.want) << c.text;
}

TEST(Dotenv, NeverOverridesTheEnvironment) {
  const fs::path dir = fs::temp_directory_path() / ("earshot-dotenv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / ".env";
  std::ofstream(file) << "EARSHOT_T_SET=file\nEARSHOT_T_EMPTY=file\nEARSHOT_T_NEW=first\n"
                         "EARSHOT_T_NEW=last\n";
  ::setenv("EARSHOT_T_SET", "environment", 1);
  ::setenv("EARSHOT_T_EMPTY", "", 1);
  ::unsetenv("EARSHOT_T_NEW");

  LoadDotenv(file.string());
  EXPECT_STREQ(::getenv("EARSHOT_T_SET"), "environment");
  EXPECT_STREQ(::getenv("EARSHOT_T_EMPTY"), "");  // present, if empty: kept
  EXPECT_STREQ(::getenv("EARSHOT_T_NEW"), "last");

  // Neither a missing file nor a directory is an error, and neither changes anything.
  ::unsetenv("EARSHOT_T_NEW");
  LoadDotenv((dir / "missing").string());
  LoadDotenv(dir.string());
  EXPECT_EQ(::getenv("EARSHOT_T_NEW"), nullptr);
  fs::remove_all(dir);
}

TEST(FatalLine, IsLocalTimeThenTheMessage) {
  const char* tz = ::getenv("TZ");
  const std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::setenv("TZ", "CET-1", 1);  // POSIX form: an hour east of UTC, no zone files needed
  ::tzset();
  const auto when =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 9h + 28min + 53s + 999ms;
  const std::string line = FatalLine(when, "quorvex: no");
  saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(line, "2026/12/15 10:28:53 quorvex: no\n");
}

// ---- The program against the stand-in router ----

// "YYYY/MM/DD HH:MM:SS " and then the message, alone on standard error.
void ExpectFatal(const std::vector<std::string>& err, const std::string& message) {
  ASSERT_FALSE(err.empty());
  const std::string& line = err.back();
  EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << line;
  EXPECT_EQ(line.substr(std::min<size_t>(line.size(), 20)), message) << line;
}

class EarshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { router_ = new StandinRouter(tessivo::test::StartStandinRouter()); }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
  }

  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("earshot-" + std::to_string(::getpid()) + "-" + name_);
    fs::remove_all(root_);
    here_ = root_ / "a" / "b" / "c";
    fs::create_directories(here_);
    fs::create_directory_symlink(fs::path(EARSHOT_DIR) / routersDir, here_ / routersDir);
    fs::create_symlink(fs::path(EARSHOT_DIR) / recording, here_ / recording);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The three directories up that the program reads its dotenv file from.
  void Dotenv(const std::string& text) { std::ofstream(root_ / ".env") << text; }
  void RemoveRecording() { fs::remove(here_ / recording); }
  // A customer of this test's own, so that it sees only its own configurations.
  std::string Customer() const { return "earshot-" + name_; }
  Env Local(const StandinRouter& router) const {
    return {{"QUORVEX_ACCELERATION_URL", router.URL()},
            {"QUORVEX_ACCELERATION_CUSTOMER_ID", Customer()}};
  }

  // Starts earshot in tmp/a/b/c with PATH and `env` as its whole environment.
  std::unique_ptr<Process> Start(const Env& env, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "-C", here_.string()};
    if (const char* path = ::getenv("PATH")) argv.push_back(std::string("PATH=") + path);
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(EARSHOT_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = std::chrono::steady_clock::now();
    return std::make_unique<Process>(tessivo::test::SpawnOptions{.argv = argv});
  }
  struct Ended {
    ExitStatus status;
    std::vector<std::string> out, err;
    std::chrono::steady_clock::duration took;
  };
  Ended Wait(Process& p) {
    auto status = p.WaitExit(2min);
    const auto took = std::chrono::steady_clock::now() - started_;
    return {status.value_or(ExitStatus{}), p.Lines(Stream::Stdout), p.Lines(Stream::Stderr), took};
  }
  Ended Run(const Env& env, const std::vector<std::string>& args = {}) {
    auto p = Start(env, args);
    return Wait(*p);
  }

  // The configurations the router holds for this test's customer, by name.
  std::map<std::string, acceleration::RouterConfig> Stored() const {
    auto client = quorvex::NewClient({.URL = router_->URL(), .CustomerID = Customer()}).value();
    auto list = client.backend().Client().value()->ListRouterConfigsWithResponse({}).value();
    std::map<std::string, acceleration::RouterConfig> byName;
    for (auto& config : list.JSON200.value()) byName[config.Name] = config;
    return byName;
  }
  // How long the recorded call plays, silence after it not counted.
  static std::chrono::duration<double> CallLength() {
    const auto call = quorvex::RecordedCall((fs::path(EARSHOT_DIR) / recording).string());
    return std::chrono::duration<double>(call.value().audio().size() / 32000.0);
  }
  static std::vector<std::string> RouterLog() { return router_->process->Lines(Stream::Stderr); }
  static bool OpenedASocket(const std::vector<std::string>& log) {
    for (const auto& line : log) {
      if (line.find(" path=/v1/stt/stream ") != std::string::npos) return true;
    }
    return false;
  }

  static StandinRouter* router_;
  std::string name_;
  fs::path root_, here_;
  std::chrono::steady_clock::time_point started_;
};

StandinRouter* EarshotTest::router_ = nullptr;

TEST_F(EarshotTest, WithoutACredentialNothingReachesTheNetwork) {
  const std::string url = router_->URL();
  const struct {
    const char* what;
    Env env;
    std::vector<std::string> args;
  } cases[] = {
      {"an empty environment", {}, {}},
      {"a router but nobody to be", {{"QUORVEX_ACCELERATION_URL", url}}, {}},
      {"staging, whatever the customer id",
       {{"QUORVEX_ACCELERATION_URL", url}, {"QUORVEX_ACCELERATION_CUSTOMER_ID", "c1"}},
       {"-staging"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = RouterLog().size();
    const Ended run = Run(c.env, c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(1));
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err.size(), 1u);
    ExpectFatal(run.err, quorvex::ErrNoCredential.Message());
    std::this_thread::sleep_for(200ms);  // a request would be logged just after its answer
    EXPECT_EQ(RouterLog().size(), before);
  }
}

TEST_F(EarshotTest, FlagsAnswerBeforeAnythingRuns) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-h"}, 0}, {{"-use-case"}, 2}, {{"-staging=maybe"}, 2}, {{"--unknown"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Ended run = Run({}, c.args);
    EXPECT_EQ(run.status, ExitStatus::Code(c.status));
    EXPECT_TRUE(run.out.empty());
    std::string err;
    for (const auto& line : run.err) err += line + "\n";
    EXPECT_NE(
        err.find("  -use-case string\n    \tthe config to transcribe under: stt-realtime-fast or "
                 "stt-realtime-accurate (default \"stt-realtime-fast\")\n"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find("  -staging\n    \ttranscribe on the hosted router rather than a local one\n"),
        std::string::npos)
        << err;
  }
}

TEST_F(EarshotTest, AMissingRecordingFailsAfterSyncAndBeforeAnySocket) {
  RemoveRecording();
  const Ended run = Run(Local(*router_));
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  ExpectFatal(run.err, "open saturday_seven_thirty.wav: no such file or directory");

  const auto stored = Stored();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at("stt-realtime-fast").Stt.value().Interim, true);
  EXPECT_EQ(stored.at("stt-realtime-accurate").Stt.value().Diarize, true);
  EXPECT_FALSE(OpenedASocket(RouterLog()));
}

TEST_F(EarshotTest, TheEnvironmentWinsOverTheDotenvFile) {
  // The file points at a port where nothing listens and supplies the customer id; the
  // environment's router is the one reached, under the file's customer.
  Dotenv(
      "# local settings\nexport QUORVEX_ACCELERATION_URL=http://127.0.0.1:9\n"
      "QUORVEX_ACCELERATION_CUSTOMER_ID=\"" +
      Customer() + "\"  # mine\n");
  RemoveRecording();  // stop once the configurations are stored
  const Ended run = Run({{"QUORVEX_ACCELERATION_URL", router_->URL()}});
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  ExpectFatal(run.err, "open saturday_seven_thirty.wav: no such file or directory");
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(EarshotTest, ACleanRunPrintsEachUtteranceOnceAndSettlesBeforeClosing) {
  const Ended run = Run(Local(*router_));
  EXPECT_EQ(run.status, ExitStatus::Code(0));
  EXPECT_TRUE(run.err.empty()) << run.err.front();
  // Playing, the silence after it and the settling time, at the least.
  EXPECT_GE(run.took, CallLength() + quorvex::recordedQuiet + settling);

  // A blank line, then a final result; interim results (of the same utterance) print nothing.
  // The stand-in router heard the call's words: each turn is an utterance of its own, and the
  // words that matter in the booking come through. (Only the first turns' words are looked for:
  // on a machine too busy to decode in real time the last turns' results come after earshot has
  // gone.)
  ASSERT_GE(run.out.size(), 2u);
  ASSERT_EQ(run.out.size() % 2, 0u);
  EXPECT_LE(run.out.size() / 2, 6u);  // never more results than turns
  const std::regex final(R"(pocketsphinx/en-us: speaker speaker_1: ([a-z']+( [a-z']+)*))");
  std::string heard;
  for (size_t i = 0; i < run.out.size(); i += 2) {
    EXPECT_EQ(run.out[i], "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.out[i + 1], m, final)) << run.out[i + 1];
    heard += " " + m[1].str();
  }
  heard += " ";
  for (const char* word : {"six", "people", "thirty"}) {
    EXPECT_NE(heard.find(" " + std::string(word) + " "), std::string::npos) << word << " in" << heard;
  }
}

TEST_F(EarshotTest, AnUnknownUseCaseGoesToTheRouterUnchecked) {
  const Ended run = Run(Local(*router_), {"-use-case", "stt-realtime-slow"});
  // The router reports it on the socket and hangs up; the next send fails.
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  EXPECT_EQ(run.out,
            (std::vector<std::string>{"", "error: router config stt-realtime-slow not found"}));
}

TEST_F(EarshotTest, ARouterLostMidCallEndsTheRunAtOnce) {
  StandinRouter router = tessivo::test::StartStandinRouter();
  auto p = Start(Local(router));
  // A few seconds in, the call is under way (the configurations take milliseconds).
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(router.process->Signal(SIGKILL));

  const Ended run = Wait(*p);
  EXPECT_EQ(run.status, ExitStatus::Code(1));
  ASSERT_FALSE(run.err.empty());
  EXPECT_TRUE(
      std::regex_search(run.err.back(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S)")))
      << run.err.back();
  // Neither the rest of the call nor the settling time: well short of the recording alone.
  EXPECT_LT(run.took, CallLength());
}

}  // namespace
}  // namespace earshot
