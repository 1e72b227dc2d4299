// Ducking on a real sound server: the private PulseAudio of tests/env, whose default sink is
// "speakers". Volumes are set and read back with pactl, independently of the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "desktop/audio_duck.hpp"
#include "desktop/linux/pulse_volume.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

// Returns stdout and stderr together and drops the exit status, so a failing pactl is noticed only
// through the volumes read afterwards.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// The raw channel volumes pactl reports for `sink` ("front-left: 52428 /  80% / ...").
std::vector<std::uint32_t> channels(const std::string& sink) {
  std::string text = run("pactl get-sink-volume " + sink);
  std::vector<std::uint32_t> out;
  // The number must follow a colon and stand before a slash, so "front-left: 52428 /  80%" yields
  // 52428 and the percentage is passed over.
  static const std::regex value(R"(:\s+(\d+)\s+/)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it) {
    out.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
  }
  return out;
}

// Rounds each channel to the nearest raw step. With a factor of 0.3, a channel at 50% (32768)
// becomes 9830.4 and so 9830.
std::vector<std::uint32_t> ducked(const std::vector<std::uint32_t>& v) {
  std::vector<std::uint32_t> out;
  for (auto c : v) out.push_back(static_cast<std::uint32_t>(std::lround(c * kDuckFactor)));
  return out;
}

// Each test gets a fresh state and ducker, but the sound server outlives them. The default sink is
// therefore set again each time, as one test leaves it on "headset".
struct PulseDuck : ::testing::Test {
  core::SharedAppState state;
  AudioDuck duck{linux::make_pulse_volume_control()};
  void SetUp() override { run("pactl set-default-sink speakers"); }
};

TEST_F(PulseDuck, LowersToThirtyPercentPerChannelAndRestoresExactly) {
  // Covers equal channels, unequal ones whose balance must survive, a level above 100%, and
  // silence, where ducking changes nothing.
  for (const char* levels : {"50%", "80% 40%", "130%", "0%"}) {
    run(std::string("pactl set-sink-volume speakers ") + levels);
    auto before = channels("speakers");
    // Without this check, output that could not be parsed would give empty lists that compare
    // equal and pass.
    ASSERT_EQ(before.size(), 2u) << levels;
    duck.duck(state);
    EXPECT_EQ(channels("speakers"), ducked(before)) << levels;
    duck.restore(state);
    EXPECT_EQ(channels("speakers"), before) << levels;
  }
}

TEST_F(PulseDuck, RestoresTheDuckedSinkAfterTheDefaultMoved) {
  run("pactl load-module module-null-sink sink_name=headset");
  run("pactl set-sink-volume speakers 50%");
  run("pactl set-sink-volume headset 70%");
  auto speakers = channels("speakers");
  auto headset = channels("headset");
  duck.duck(state);
  // The default moves between duck and restore, so restoring must go to the sink that was lowered,
  // not to the current default.
  run("pactl set-default-sink headset");
  duck.restore(state);
  EXPECT_EQ(channels("speakers"), speakers);
  EXPECT_EQ(channels("headset"), headset);
}

TEST_F(PulseDuck, WithoutAServerTheDuckIsSkipped) {
  log::ScopedLogCapture logs;
  const char* saved = std::getenv("PULSE_SERVER");
  // Copied because the pointer from getenv may no longer hold the old value after setenv.
  std::string keep = saved ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/duz-no-server", 1);
  duck.duck(state);
  if (saved) {
    ::setenv("PULSE_SERVER", keep.c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  EXPECT_TRUE(logs.contains("audio duck skipped: ", log::Level::Warn));
  // No volume is remembered after a skipped duck, so there is nothing for a later restore to write
  // back.
  EXPECT_FALSE(state.lock_quiet()->ducked_volume);
}

}  // namespace
}  // namespace duz::desktop
