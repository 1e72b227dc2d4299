// The desktop host (GTK, its accessibility bridge live on the accessibility bus) probing the
// focused entry of the GTK target with its text-target poller: the entry is found, and the
// program keeps probing and running until it is told to stop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_program.hpp"
#include "target_window.hpp"

namespace duz::e2e {
namespace {

std::size_t found_count(const Program& p) {
  std::size_t n = 0;
  for (const auto& e : p.events("text-target:state")) n += e.value("payload", false) ? 1 : 0;
  return n;
}

TEST(ProbeInTheDesktopHost, ThePollerFindsTheEntryAndTheProgramKeepsRunning) {
  auto folder = test_folder("probe-in-host");
  Program program(folder, ProgramOptions{});
  ASSERT_TRUE(program.wait_page_load("dashboard")) << program.stderr_text();
  auto& c = **desktop::x11::thread_connection();
  desktop::x11::Target target({"--focus", "entry"});
  ASSERT_NE(target.window(), 0u);
  if (!target.focused(c)) desktop::x11::xdotool("windowactivate " + std::to_string(target.window()));
  ASSERT_TRUE(target.focused(c));

  const auto before = found_count(program);
  ASSERT_TRUE(eventually([&] { return found_count(program) > before; })) << program.stderr_text();
  // The poller probes every 300 ms: some seconds of it beside the bridge.
  const auto found = found_count(program);
  EXPECT_TRUE(eventually([&] { return found_count(program) >= found + 30; }, 90s)) << program.stderr_text();
  EXPECT_EQ(program.stop(), 0) << program.stderr_text();
  EXPECT_EQ(program.stderr_text().find("malloc"), std::string::npos) << program.stderr_text();
}

}  // namespace
}  // namespace duz::e2e
