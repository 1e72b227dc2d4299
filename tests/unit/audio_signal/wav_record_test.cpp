/*
 * Checks the bytes of the 16-bit PCM WAV encoder and the numbered clip files that are saved
 * through it. The encoder tests read header fields and samples back at fixed offsets or through
 * the test parser. The golden-set tests point an environment variable at a temporary directory,
 * place files there and check which clip number is written next. That variable and the once-only
 * warning are shared by the whole process, so the fixture resets both around each test.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "audio/eval/record.hpp"
#include "audio/wav.hpp"
#include "audio_test_support.hpp"
#include "util/log.hpp"

namespace duz::audio {
namespace {

namespace fs = std::filesystem;

// WAV fields are little-endian. The top byte is cast before the shift because a promoted int could
// not hold a value of 128 or more shifted by 24.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t i16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

TEST(Wav, EmptyUtteranceIsAHeaderOnlyFile) {
  auto bytes = encode_wav({});
  ASSERT_TRUE(bytes);
  // The RIFF size is 36, the 44-byte header less its first 8 bytes. 0x3E80 is the rate of 16000,
  // and 0x7D00 is 32000 bytes per second, two per mono sample.
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(*bytes, expected);
}

TEST(Wav, SamplesAreRoundedAwayFromZeroAndSaturate) {
  const std::vector<float> in = {0.5f, -0.5f, 1.5f, -2.0f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
  // Samples are scaled by 32767: 0.5 gives 16383.5 and rounds to 16384, while -1.0 gives -32767.
  // Only values beyond full scale, such as -2.0, reach -32768. NaN becomes silence.
  const std::vector<std::int16_t> want = {16384, -16384, 32767, -32768, 32767, -32767, 0, 0};
  auto bytes = encode_wav(in);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 44 + 2 * in.size());
  EXPECT_EQ(u32_at(*bytes, 4), 36 + 2 * in.size());
  EXPECT_EQ(u32_at(*bytes, 40), 2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(i16_at(*bytes, 44 + 2 * i), want[i]) << "sample " << i;
}

TEST(Wav, GeneralFormRecordsChannelsAndRate) {
  auto bytes = encode_pcm16_wav(std::vector<float>{0.25f, -0.25f, 0.5f, -0.5f}, 2, 44100);
  ASSERT_TRUE(bytes);
  auto parsed = testing::parse_wav(*bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->channels, 2);
  EXPECT_EQ(parsed->rate, 44100u);
  // Bytes per second count both channels at two bytes each, so 44100 * 4 = 176400.
  EXPECT_EQ(u32_at(*bytes, 28), 44100u * 4);
  EXPECT_EQ(parsed->samples.size(), 4u);
  // Zero channels or a zero rate is refused even when there are no samples to write.
  EXPECT_FALSE(encode_pcm16_wav({}, 0, 16000));
  EXPECT_FALSE(encode_pcm16_wav({}, 1, 0));
}

// Gives each test a directory named after the process and the test, so test processes running side
// by side do not share clips. SetUp leaves it absent; touch creates it on demand, which lets a
// test check that the writer creates it too.
class GoldenSet : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("duz-golden-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Without this, a warning given in an earlier test of the same process would keep the
    // warn-once test from seeing its own.
    eval::reset_golden_warning_for_tests();
  }
  void TearDown() override {
    ::unsetenv(eval::kGoldenDirVar);
    fs::remove_all(dir_);
  }
  void set_dir(const std::string& value) { ::setenv(eval::kGoldenDirVar, value.c_str(), 1); }
  void touch(const std::string& name) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / name) << "x";
  }
  fs::path dir_;
};

TEST_F(GoldenSet, ClipNamesAndNumbers) {
  EXPECT_EQ(eval::clip_file_name(7), "clip-007.wav");
  EXPECT_EQ(eval::clip_file_name(1234), "clip-1234.wav");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> number;
  };
  // A plus sign and missing zero padding are accepted, while prefix and extension must match in
  // case. The last two rows are the largest 64-bit value and one more, which overflows and yields
  // no number.
  const Case cases[] = {
      {"clip-007.wav", 7},   {"clip-12.wav", 12},    {"clip-+5.wav", 5},          {"clip-0.wav", 0},
      {"clip-.wav", {}},     {"clip-+.wav", {}},     {"clip--1.wav", {}},         {"Clip-5.wav", {}},
      {"clip-5.WAV", {}},    {"clip-5.wav.bak", {}}, {"clip-1a.wav", {}},         {"notes.txt", {}},
      {"clip-18446744073709551615.wav", std::numeric_limits<std::uint64_t>::max()},
      {"clip-18446744073709551616.wav", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(eval::parse_clip_number(c.name), c.number) << c.name;
}

TEST_F(GoldenSet, DirectoryComesTrimmedFromTheEnvironment) {
  ::unsetenv(eval::kGoldenDirVar);
  EXPECT_FALSE(eval::golden_set_dir());
  set_dir("   \t ");
  EXPECT_FALSE(eval::golden_set_dir());
  // These bytes are not valid UTF-8, and such a value counts as no directory at all.
  set_dir("\xff\xfe/golden");
  EXPECT_FALSE(eval::golden_set_dir());
  // Only the outer whitespace goes; the space inside the path stays.
  set_dir("  /tmp/golden set \n");
  EXPECT_EQ(eval::golden_set_dir(), fs::path("/tmp/golden set"));
}

TEST_F(GoldenSet, NextClipFollowsTheLargestNumber) {
  touch("clip-007.wav");
  touch("clip-12.wav");
  touch("notes.txt");
  // The wrong case keeps 50 and 60 out of the count, so the largest number is 12 and the next clip
  // is 013.
  touch("Clip-50.wav");
  touch("clip-60.WAV");
  set_dir(dir_.string());
  auto path = eval::write_golden_clip(std::vector<float>(100, 0.25f));
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir_ / "clip-013.wav");
  auto parsed = testing::parse_wav(testing::read_file(path->string()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->samples.size(), 100u);

  // The plus form counts when looking for the largest number, so the next clip is 021 and not 014.
  touch("clip-+20.wav");
  EXPECT_EQ(eval::write_golden_clip(std::vector<float>(10)).value(), dir_ / "clip-021.wav");
}

TEST_F(GoldenSet, MissingDirectoryIsCreatedAndNumberingStartsAtOne) {
  set_dir((dir_ / "a" / "b").string());
  EXPECT_EQ(eval::write_golden_clip(std::vector<float>(10)).value(), dir_ / "a" / "b" / "clip-001.wav");
}

TEST_F(GoldenSet, FailuresAreWordedAndWarnedOnce) {
  ::unsetenv(eval::kGoldenDirVar);
  EXPECT_EQ(eval::write_golden_clip({}).error(), "VELMORA_VOICE_GOLDEN_DIR is not set");

  // A regular file where a parent directory is needed makes creation fail whatever rights the test
  // runs with.
  touch("blocker");
  const fs::path uncreatable = dir_ / "blocker" / "sub";
  set_dir(uncreatable.string());
  auto failed = eval::write_golden_clip({});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not create " + uncreatable.string() + ": ")) << failed.error();

  log::ScopedLogCapture logs;
  // Both calls fail for the same reason, but only the first may log it.
  eval::record_golden_clip(std::vector<float>(10));
  eval::record_golden_clip(std::vector<float>(10));
  ASSERT_EQ(logs.count("golden set: nothing is being saved — could not create "), 1u);
  EXPECT_TRUE(logs.contains("golden set: nothing is being saved", log::Level::Warn));
}

TEST_F(GoldenSet, RecordingLogsTheWrittenClipAndIsSilentWhenUnset) {
  log::ScopedLogCapture logs;
  ::unsetenv(eval::kGoldenDirVar);
  // An unset variable means recording is off, so not even a warning is logged.
  eval::record_golden_clip(std::vector<float>(10));
  EXPECT_TRUE(logs.records().empty());

  set_dir(dir_.string());
  eval::record_golden_clip(std::vector<float>(320));
  EXPECT_TRUE(logs.contains("golden set: wrote " + (dir_ / "clip-001.wav").string() + " (320 samples)", log::Level::Info));
}

TEST_F(GoldenSet, TheTopNumberDoesNotWrapAround) {
  // One more than 2^64 - 1 wraps to 0, which would be named clip-000.wav. The write must fail
  // instead and leave no such file.
  touch("clip-18446744073709551615.wav");
  set_dir(dir_.string());
  EXPECT_FALSE(eval::write_golden_clip({}));
  EXPECT_FALSE(fs::exists(dir_ / "clip-000.wav"));
}

}  // namespace
}  // namespace duz::audio
