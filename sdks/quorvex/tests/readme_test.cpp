// The realtime program of the README, built from the README's own text, run as a customer would
// run it: against the stand-in router, and without any credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/process.hpp"
#include "testing/router/standin_router.hpp"
#include "testing/router/tones.hpp"

namespace {

using namespace std::chrono_literals;
using tessivo::test::ExitStatus;
using tessivo::test::Process;
using tessivo::test::Stream;

// A 16 kHz mono PCM16 WAV file of `pcm`.
std::filesystem::path WriteWav(const std::vector<std::byte>& pcm) {
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("readme-call-" + std::to_string(::getpid()) + ".wav");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // WAV numbers are little-endian, so the lowest byte goes first whatever the host's order: 16000
  // (0x3e80) is written as 80 3e 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xff), f);
  };
  auto u16 = [&](std::uint16_t v) {
    std::fputc(v & 0xff, f);
    std::fputc(v >> 8, f);
  };
  const auto size = static_cast<std::uint32_t>(pcm.size());
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, plus the samples.
  std::fputs("RIFF", f), u32(36 + size), std::fputs("WAVEfmt ", f), u32(16), u16(1), u16(1);
  // One channel of 16 bits takes 2 bytes a frame, hence 16000 * 2 = 32000 bytes a second.
  u32(16000), u32(32000), u16(2), u16(16), std::fputs("data", f), u32(size);
  std::fwrite(pcm.data(), 1, pcm.size(), f);
  std::fclose(f);
  return path;
}

TEST(ReadmeRealtime, TranscribesACallAgainstAStandinRouterAndClosesCleanly) {
  auto router = tessivo::test::StartStandinRouter();
  const auto wav = WriteWav(tessivo::test::Tones({{300, 0}, {800, 8000}, {900, 0}}));
  Process program({.argv = {README_REALTIME, wav.string()},
                   .set_env = {{"QUORVEX_ACCELERATION_URL", router.URL()},
                               {"QUORVEX_ACCELERATION_CUSTOMER_ID", "readme"}}});
  const auto status = program.WaitExit(60s);
  // Removed before the assertions, since a failing ASSERT returns from the test and would leave
  // the file behind.
  std::filesystem::remove(wav);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Code(0));
  // The streamed message is evaluated only on failure, when there is at least one line for front()
  // to return.
  EXPECT_TRUE(program.Lines(Stream::Stderr).empty()) << program.Lines(Stream::Stderr).front();
  // At most the one utterance's final transcript, and no error report of the router.
  const auto printed = program.Lines(Stream::Stdout);
  EXPECT_LE(printed.size(), 1u);
  for (const auto& line : printed) EXPECT_FALSE(line.starts_with("error:")) << line;
}

TEST(ReadmeRealtime, WithoutCredentialsItSaysWhatToSet) {
  // Unsetting the variables keeps settings inherited from the developer's shell from reaching the
  // program.
  Process program({.argv = {README_REALTIME, "call.wav"},
                   .unset_env = {"QUORVEX_ACCELERATION_URL", "QUORVEX_ACCELERATION_CUSTOMER_ID",
                                 "QUORVEX_API_KEY", "QUORVEX_API_SECRET"}});
  const auto status = program.WaitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::Code(2));
  const auto lines = program.Lines(Stream::Stderr);
  // Has to be an ASSERT: front() below needs a line to exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines.front().starts_with("realtime: quorvex: set QUORVEX_API_KEY")) << lines.front();
}

}  // namespace
