// A store file killed mid-save: whenever the process dies, the file parses and holds at least
// the last save that was acknowledged, and the next start leaves no temporary behind. Each
// run kills a child that saves 1000 times in a loop at a random moment. By default 10 runs
// kill among the first 100 saves (each save waits for the disk); DUZ_CRASH_CAMPAIGN=1 runs
// the full campaign: 50 runs killed anywhere in the 1000 saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "settings/config_store.hpp"
#include "settings_fixture.hpp"

namespace duz::settings::testing {
namespace {

constexpr int kSaves = 1000;

bool full_campaign() {
  const char* flag = std::getenv("DUZ_CRASH_CAMPAIGN");
  return flag != nullptr && std::string_view(flag) == "1";
}

// Saves 1..kSaves and writes each acknowledged number to `ack`; never returns.
[[noreturn]] void save_forever(const std::filesystem::path& file, int ack) {
  KeyValueStore store(file);
  store.set("unknown", json::Json::parse(R"({"nested":[1,[2,[3]]]})"));
  for (int i = 1; i <= kSaves; ++i) {
    store.set("counter", i);
    if (!store.save()) _exit(2);
    if (::write(ack, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(3);
  }
  _exit(0);
}

TEST(StoreCrash, AKilledSaveLeavesTheLastAcknowledgedWriteAndNoTemporary) {
  std::mt19937 random(std::random_device{}());
  const int runs = full_campaign() ? 50 : 10;
  const int window = full_campaign() ? kSaves : 100;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    TempFolder folder;
    const auto file = folder.path() / "config.json";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      save_forever(file, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    // Let a random number of saves through, then kill at a random point of the next ones.
    const int wait_for = static_cast<int>(random() % window);
    int acknowledged = 0;
    for (int got = 0; got < wait_for;) {
      int value = 0;
      if (::read(pipe_fds[0], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) break;
      acknowledged = value;
      ++got;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    for (int value = 0; ::read(pipe_fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);) {
      acknowledged = value;
    }
    ::close(pipe_fds[0]);

    if (acknowledged > 0 || std::filesystem::exists(file)) {
      auto text = read_file(file);
      auto parsed = json::parse(text);
      ASSERT_TRUE(parsed && parsed->is_object()) << text;
      const int counter = (*parsed)["counter"].get<int>();
      // The save in flight when the kill came may have reached the disk too.
      EXPECT_GE(counter, acknowledged);
      EXPECT_LE(counter, acknowledged + 1);
      EXPECT_EQ((*parsed)["unknown"].dump(), R"({"nested":[1,[2,[3]]]})");
    }
    // The next start cleans up after the killed save.
    KeyValueStore next(file);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      EXPECT_EQ(entry.path().filename(), "config.json");
    }
  }
}

}  // namespace
}  // namespace duz::settings::testing
