// The PulseAudio player of the confirmation sound against the private sound server that
// tests/env starts (default sink "speakers"), and against a server that is not there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "desktop/linux/pulse_sound_player.hpp"

namespace duz::desktop {
namespace {

TEST(PulseSoundPlayer, PlaysTheClipOutOnTheDefaultSink) {
  auto player = linux::make_pulse_sound_player();
  auto clip = parse_pcm16_wav(injection_notify_wav());
  ASSERT_TRUE(clip);
  const auto start = std::chrono::steady_clock::now();
  auto played = player->play(*clip);
  ASSERT_TRUE(played) << played.error();
  // It returns once the server has played the clip out (about a second of samples).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // Two plays in a row both work: each has a stream of its own.
  EXPECT_TRUE(player->play(*clip));
}

TEST(PulseSoundPlayer, FailsAtOnceWithoutAServer) {
  const char* old = std::getenv("PULSE_SERVER");
  std::string saved = old ? old : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/duz-no-server", 1);
  auto clip = parse_pcm16_wav(injection_notify_wav());
  ASSERT_TRUE(clip);
  const auto start = std::chrono::steady_clock::now();
  auto played = linux::make_pulse_sound_player()->play(*clip);
  EXPECT_FALSE(played);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  if (old) {
    setenv("PULSE_SERVER", saved.c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace duz::desktop
