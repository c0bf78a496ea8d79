/*
 * Builds WAV files byte by byte, writes them to a temporary directory and puts them through
 * readWAV and RecordedCall, comparing the samples or the exact message. Playback goes through
 * PlayRecorded with a counter in place of the sleep, so the order, size and address of the chunks
 * can be checked without waiting. One test uses the real Run, with a consumer that refuses the
 * first chunk.
 */
#include "recorded.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

namespace quorvex::detail {
namespace {

namespace fs = std::filesystem;

// A tiny WAV writer: little-endian fields and chunks, put together by hand so that a test can
// also write what a real encoder never would.
std::string u16(std::uint32_t v) { return {char(v & 0xff), char(v >> 8 & 0xff)}; }
// Low half first: 16000 is 0x3e80 and becomes the bytes 80 3e 00 00.
std::string u32(std::uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }
// A chunk whose length field says `declared` (by default the body's size), padded when odd.
std::string chunk(const std::string& id, const std::string& body, std::int64_t declared = -1) {
  // A declared length larger than the body imitates a file that was cut off; the body itself is
  // written unchanged.
  const auto length =
      declared < 0 ? static_cast<std::uint32_t>(body.size()) : static_cast<std::uint32_t>(declared);
  // The pad byte is not counted in the length field: "abc" is stored with length 3 but takes up 4
  // bytes after the header.
  return id + u32(length) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string fmt(std::uint32_t format = 1, std::uint32_t channels = 1, std::uint32_t rate = 16000,
                std::uint32_t bits = 16) {
  // Bytes for one sample across all channels: 1 channel of 16 bits gives 2, so 16000 Hz needs
  // 32000 bytes a second. readWAV does not look at either of these two fields.
  const std::uint32_t align = channels * bits / 8;
  return chunk(
      "fmt ", u16(format) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits));
}
// Bytes run from 1 to 251 and are never zero, so audio cannot pass for the silent tail. The period
// does not divide the chunk size either: byte 3200 holds 189 where byte 0 holds 1, so audio taken
// from the wrong chunk shows up.
std::string samples(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251 + 1);
  return s;
}
std::string wav(const std::string& chunks) {
  // The length covers "WAVE" and the chunks but not the first eight bytes, so a file with only the
  // 24-byte format chunk says 28.
  return "RIFF" + u32(4 + chunks.size()) + "WAVE" + chunks;
}

// Copies the bytes into a string, so that comparisons can use == and print what differs.
std::string text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class RecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("quorvex-recorded-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Write(const std::string& bytes) {
    // The counter gives each file a new name, so one case never overwrites the file of another.
    const std::string path = (dir / ("f" + std::to_string(files++) + ".wav")).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // One run without real sleeps: the size of every chunk handed out, and the number of pauses.
  struct Played {
    // Filled for refused chunks too, so its size is the number of times the consumer was called.
    std::vector<std::size_t> sizes;
    // Addresses and not contents, to prove that chunks are views. They mean something only while
    // the recording or a copy of it lives.
    std::vector<const std::byte*> starts;
    int pauses = 0;
  };
  // `more` gets the number of the current chunk, counted from 1, and its answer decides whether
  // the run goes on. Without it each chunk is taken.
  static Played Play(const Recording& rec,
                     const std::function<bool(std::size_t call)>& more = nullptr) {
    Played p;
    // The same two parts, in the same order, that Recording::Run plays.
    const std::array<std::span<const std::byte>, 2> parts = {rec.audio(), rec.quiet()};
    PlayRecorded(
        parts, recordedChunkBytes,
        [&](std::span<const std::byte> c) {
          // Noted before `more` is asked, which is why the count starts at 1 and includes a chunk
          // that is then refused.
          p.sizes.push_back(c.size());
          p.starts.push_back(c.data());
          return more ? more(p.sizes.size()) : true;
        },
        [&] { ++p.pauses; });
    return p;
  }

  fs::path dir;
  int files = 0;
};

TEST_F(RecordedTest, AcceptedFilesGiveTheFirstDataChunkAsStored) {
  const std::string audio = samples(10000);
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"format then data", wav(fmt() + chunk("data", audio)), audio},
      {"data before a format it is not checked against",
       wav(chunk("data", audio) + fmt(1, 2, 44100)), audio},
      {"data and no format at all", wav(chunk("data", audio)), audio},
      {"odd LIST chunk and its pad byte skipped",
       wav(chunk("LIST", "INFOabc") + fmt() + chunk("data", audio)), audio},
      {"odd data chunk", wav(fmt() + chunk("data", samples(3201)) + chunk("LIST", "x")),
       samples(3201)},
      {"format chunk with an extension",
       wav(chunk("fmt ", fmt().substr(8) + u16(0)) + chunk("data", audio)), audio},
      {"empty data chunk", wav(fmt() + chunk("data", "")), ""},
      {"data cut short by the end of the file", wav(fmt() + chunk("data", audio, 20000)), audio},
      {"only the first data chunk", wav(fmt() + chunk("data", audio) + chunk("data", "zz")), audio},
      {"RIFF length not read", "RIFF" + u32(0) + "WAVE" + fmt() + chunk("data", audio), audio},
  };
  for (const auto& c : cases) {
    auto got = readWAV(Write(c.file));
    // Ends the test at the first refused file, because there are no bytes to compare without a
    // result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(text(*got), c.want) << c.name;
  }
}

// Several cases rest on how the chunk walk moves. A format chunk that declares 16 bytes with 10
// left is cut to 10 and so is too short. An odd chunk without its pad byte makes the walk land one
// byte late, so the "data" tag after it is read as "ata" plus a length byte and never matches. A
// second format chunk is still checked as long as no data has been found.
TEST_F(RecordedTest, RefusedFilesAndTheirMessages) {
  const std::string audio = samples(640);
  const struct {
    const char* name;
    std::string file;
    std::string want;  // after "quorvex: PATH "
  } cases[] = {
      {"11 bytes", wav("").substr(0, 11), "is not a WAV file"},
      {"big-endian RIFX", "RIFX" + wav(fmt() + chunk("data", audio)).substr(4),
       "is not a WAV file"},
      {"not WAVE", "RIFF" + u32(4) + "AVI " + chunk("data", audio), "is not a WAV file"},
      {"44.1 kHz stereo", wav(fmt(1, 2, 44100) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 1, 2 channels, 44100 Hz, 16 bits"},
      {"extensible format code", wav(fmt(65534) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 65534, 1 channels, 16000 Hz, 16 bits"},
      {"float", wav(fmt(3, 1, 16000, 32) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 3, 1 channels, 16000 Hz, 32 bits"},
      {"8 kHz", wav(fmt(1, 1, 8000) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 1, 1 channels, 8000 Hz, 16 bits"},
      {"8-bit", wav(fmt(1, 1, 16000, 8) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 1, 1 channels, 16000 Hz, 8 bits"},
      {"bad format after a good one", wav(fmt() + fmt(1, 2) + chunk("data", audio)),
       "is not 16 kHz mono PCM16: format 1, 2 channels, 16000 Hz, 16 bits"},
      {"format chunk of 14 bytes", wav(chunk("fmt ", fmt().substr(8, 14)) + chunk("data", audio)),
       "has a format chunk too short to read"},
      {"format chunk cut by the end of the file", wav(fmt().substr(0, 8 + 10)),
       "has a format chunk too short to read"},
      {"format and no data", wav(fmt()), "holds no audio"},
      {"no chunks at all", wav(""), "holds no audio"},
      {"fewer than 8 bytes after the format", wav(fmt() + "data"), "holds no audio"},
      {"data hidden by a pad byte that is not there",
       wav(fmt() + chunk("LIST", "abc").substr(0, 11) + chunk("data", audio)), "holds no audio"},
      {"odd chunk at the end, its pad byte missing",
       wav(fmt() + chunk("LIST", "abc").substr(0, 11)), "holds no audio"},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.file);
    auto got = readWAV(path);
    ASSERT_FALSE(got.has_value()) << c.name;
    // The path is put in here, since each case gets its own file name.
    EXPECT_EQ(got.error().Message(), "quorvex: " + path + " " + c.want) << c.name;
    // RecordedCall passes the error of readWAV on unchanged, so both must word it alike.
    ASSERT_FALSE(RecordedCall(path).has_value()) << c.name;
    EXPECT_EQ(RecordedCall(path).error().Message(), got.error().Message()) << c.name;
  }
}

// These messages have no "quorvex: " prefix because readWAV returns the error of the failed system
// call as it stands.
TEST_F(RecordedTest, UnreadableFilesGiveTheFileSystemsError) {
  const std::string missing = (dir / "missing.wav").string();
  EXPECT_EQ(RecordedCall(missing).error().Message(),
            "open " + missing + ": no such file or directory");
  // A directory can be opened for reading; it is the first read that fails, so the message says
  // "read" and not "open".
  EXPECT_EQ(RecordedCall(dir.string()).error().Message(),
            "read " + dir.string() + ": is a directory");
}

// 10000 bytes are three chunks of 3200 and one of 400. The short chunk is not filled up with
// silence, because audio and tail are cut separately. With no audio at all only the tail is
// played.
TEST_F(RecordedTest, ChunksOfTheAudioThenTwentyOfSilence) {
  const struct {
    std::size_t bytes;
    std::vector<std::size_t> audio;  // the sizes of the audio's chunks
  } cases[] = {
      {10000, {3200, 3200, 3200, 400}},
      {6400, {3200, 3200}},
      {3201, {3200, 1}},
      {0, {}},
  };
  for (const auto& c : cases) {
    auto rec = RecordedCall(Write(wav(fmt() + chunk("data", samples(c.bytes)))));
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    const Played p = Play(*rec);

    std::vector<std::size_t> want = c.audio;
    // The tail is 64000 bytes, which makes 20 chunks of 3200.
    want.insert(want.end(), 20, 3200);
    EXPECT_EQ(p.sizes, want) << c.bytes;
    // There is a pause after each chunk taken, the last one included.
    EXPECT_EQ(p.pauses, static_cast<int>(want.size())) << c.bytes;

    // Views that tile the loaded audio, then the zero-filled quiet tail; nothing copied.
    const std::size_t n = c.audio.size();
    // The index starts again at the tail: with 4 audio chunks, chunk 5 must start at byte 3200 of
    // the quiet part, while chunk 3 starts at byte 9600 of the audio.
    for (std::size_t i = 0; i < p.starts.size(); ++i) {
      const std::byte* base = i < n ? rec->audio().data() : rec->quiet().data();
      EXPECT_EQ(p.starts[i], base + (i < n ? i : i - n) * 3200) << c.bytes << " chunk " << i;
    }
    // Checked after the run, so it also shows that playing leaves both buffers as they were.
    EXPECT_EQ(text(rec->audio()), samples(c.bytes));
    EXPECT_EQ(text(rec->quiet()), std::string(64000, '\0'));
  }
}

// A Recording holds its buffers by shared pointer, so a copy must hand out the very same
// addresses, and a second run must start again from the beginning.
TEST_F(RecordedTest, ReplaysTheSameViewsAndCopiesShareThem) {
  auto rec = RecordedCall(Write(wav(fmt() + chunk("data", samples(10000)))));
  ASSERT_TRUE(rec.has_value());
  const Played first = Play(*rec);
  const Recording copy = *rec;
  const Played again = Play(copy);
  EXPECT_EQ(again.starts, first.starts);
  EXPECT_EQ(again.sizes, first.sizes);
}

TEST_F(RecordedTest, AConsumerSayingNoStopsTheRunAtOnce) {
  auto rec = RecordedCall(Write(wav(fmt() + chunk("data", samples(10000)))));
  ASSERT_TRUE(rec.has_value());

  // On the first chunk: no pause, nothing more.
  const Played first = Play(*rec, [](std::size_t) { return false; });
  EXPECT_EQ(first.sizes.size(), 1u);
  EXPECT_EQ(first.pauses, 0);

  // On the last chunk of the audio: the silence is not played either.
  const Played last = Play(*rec, [](std::size_t call) { return call < 4; });
  EXPECT_EQ(last.sizes, (std::vector<std::size_t>{3200, 3200, 3200, 400}));
  EXPECT_EQ(last.pauses, 3);

  // The real run (which sleeps after a chunk it hands out) ends just the same.
  int calls = 0;
  std::span<const std::byte> seen;
  // Refusing the first chunk also keeps this test from sleeping.
  rec->Run([&](std::span<const std::byte> c) {
    ++calls;
    seen = c;
    return false;
  });
  EXPECT_EQ(calls, 1);
  // The span is still valid after Run, as it points into the buffer that rec owns.
  EXPECT_EQ(seen.data(), rec->audio().data());
  EXPECT_EQ(seen.size(), 3200u);
}

// Needs no fixture, since the path is set by the build and nothing is written.
TEST(RecordedExample, TheExamplesRecordingIsAccepted) {
  auto rec = RecordedCall(QUORVEX_EXAMPLE_WAV);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  // A sample takes two bytes, so an odd size would end in half a sample.
  EXPECT_EQ(rec->audio().size() % 2, 0u);
  // Loose bounds on the length: three seconds of 16 kHz mono PCM16 are 96000 bytes and twenty are
  // 640000, so a nearly empty or far too long recording is noticed.
  EXPECT_GT(rec->audio().size(), pcmBytes(std::chrono::seconds(3)));
  EXPECT_LT(rec->audio().size(), pcmBytes(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quorvex::detail
