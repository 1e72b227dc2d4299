// The test build on a private PulseAudio server: a session lowers the default sink, and ending
// the program while it records (the tray's Exit, SIGTERM, a hang-up) puts the volume back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge_client.hpp"

namespace duz::testing {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

bool volume_shows(const std::string& percent) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run("pactl get-sink-volume speakers").find(" " + percent + " ") == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::unique_ptr<BridgeClient> recording_child() {
  ChildOptions options;
  // The child's runtime folder is its own: point it at this run's sound server.
  options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
  auto started = BridgeClient::start(options);
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  auto child = std::move(*started);
  EXPECT_TRUE(child->invoke("auth_set_token", "dashboard", Json{{"token", "test-token"}}));
  EXPECT_TRUE(child->invoke("auth_changed", "dashboard", Json{{"authenticated", true}}));
  auto started_recording = child->invoke("start_recording", "main");
  EXPECT_TRUE(started_recording) << started_recording.error();
  return child;
}

TEST(DuckOnExit, EndingWhileRecordingRestoresTheVolume) {
  for (const std::string how : {"tray", "SIGTERM", "SIGHUP"}) {
    run("pactl set-sink-volume speakers 50%");
    auto child = recording_child();
    ASSERT_TRUE(child);
    EXPECT_TRUE(volume_shows("15%")) << how << ": " << run("pactl get-sink-volume speakers") << child->stderr_text();
    if (how == "tray") {
      ASSERT_TRUE(child->host("tray_click", Json{{"item", "quit"}}));
      EXPECT_EQ(child->wait_exit(), 0);
    } else if (how == "SIGTERM") {
      EXPECT_EQ(child->stop(), 0);
    } else {
      ::kill(child->pid(), SIGHUP);
      EXPECT_EQ(child->wait_exit(), 0);
    }
    EXPECT_TRUE(volume_shows("50%")) << how << ": " << run("pactl get-sink-volume speakers") << child->stderr_text();
  }
}

}  // namespace
}  // namespace duz::testing
