// The real program's setup hook seen through its log: the 19 steps in their order, once.
#include <gtest/gtest.h>

#include <sstream>

#include "bridge_client.hpp"

namespace duz::testing {
namespace {

TEST(SetupBridge, NineteenStepsInOrder) {
  ChildOptions options;
  // The step lines need debug for the setup target; the rest of the program stays at info.
  options.env["DUZIVUROVERI_LOG"] = "vozozivorize_dod=info,vozozivorize_dod::setup=debug";
  auto child = BridgeClient::start(options);
  ASSERT_TRUE(child) << child.error();
  // Waits for the last step before stopping, or the list could be cut short by the stop itself.
  ASSERT_TRUE((*child)->wait_stderr("setup: step 19 done"));
  EXPECT_EQ((*child)->stop(), 0);
  const std::vector<std::string> steps = {
      "data migration",        "crash reporting",   "sign-in gate",
      "audio control thread",  "text-target poller", "pill first-frame watchdog",
      "update checks",         "tray",              "dashboard window",
      "dictation hotkey",      "paste-last shortcut", "configuration watcher",
      "plan-tier refresh",     "pill shadow",       "pill hit regions and dismiss arm",
      "pill hit-test loop",    "last external foreground", "foreground tracker",
      "done",
  };
  std::vector<std::string> seen;
  std::istringstream lines((*child)->stderr_text());
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("setup: step ");
    // Cuts off whatever the logger puts before the message, so only the step text is compared.
    if (at != std::string::npos) seen.push_back(line.substr(at));
  }
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Numbering starts at 1: index 0 gives "setup: step 1 data migration" and index 18 gives
    // "setup: step 19 done".
    expected.push_back("setup: step " + std::to_string(i + 1) + " " + steps[i]);
  }
  // Comparing whole lists catches a missing, repeated or misplaced step alike.
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace duz::testing
