// The test build of the program driven through its test bridge: the command surface's names,
// argument texts and window checks, pushed events, the log filter, the dashboard's first
// load, and the exit path.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge_client.hpp"

namespace duz::testing {
namespace {

// A failed start is recorded as a test failure and comes back as null. ASSERT macros can't be used
// in a function that returns a value, so each caller has to check the pointer with ASSERT_TRUE
// before using it.
std::unique_ptr<BridgeClient> start_child(ChildOptions options = {}) {
  auto child = BridgeClient::start(std::move(options));
  if (!child) ADD_FAILURE() << child.error();
  return child ? std::move(*child) : nullptr;
}

TEST(CoreBridge, CommandSurfaceThroughTheBridge) {
  auto child = start_child();
  ASSERT_TRUE(child);
  // Names are matched exactly: another case, a trailing space or a hyphen for the underscore each
  // make an unknown command, and the error repeats the name as it was sent, space included.
  for (std::string name : {"Get_config", "get_config ", "get-config", "open_harness", "waveform_preview_start"}) {
    EXPECT_EQ(child->invoke(name, "dashboard").error(), "Command " + name + " not found");
  }
  // `expected` is compared with one string for both outcomes: the bare error text for a refusal,
  // or "ok:" followed by the JSON for a success.
  struct Case {
    std::string command, window;
    Json args;
    std::string expected;
  };
  // Each row breaks one thing. The `set_pill_frame` row for the dashboard carries valid numbers,
  // so only the window can be the reason for its refusal; the rows from "main" vary only `width`,
  // which has to be a whole number of zero or more.
  const Case cases[] = {
      {"auth_changed", "dashboard", Json::object(),
       "invalid args `authenticated` for command `auth_changed`: command auth_changed missing required key authenticated"},
      {"auth_changed", "dashboard", Json{{"authenticated", "true"}},
       "invalid args `authenticated` for command `auth_changed`: invalid type: string \"true\", expected a boolean"},
      {"set_pill_frame", "main", Json{{"width", -5}, {"height", 10}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `set_pill_frame`: invalid value: integer `-5`, expected u32"},
      {"set_pill_frame", "main", Json{{"width", 4.5}, {"height", 10}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `set_pill_frame`: invalid type: floating point `4.5`, expected u32"},
      {"pill_ready", "dashboard", Json::object(), "pill_ready is pill-only"},
      {"set_pill_frame", "dashboard", Json{{"width", 1}, {"height", 1}, {"x", 0}, {"y", 0}}, "set_pill_frame is pill-only"},
      {"updater_install", "main", Json::object(), "updater_install is not allowed from window main"},
  };
  for (const auto& c : cases) {
    auto answer = child->invoke(c.command, c.window, c.args);
    // A command that succeeds against expectation turns into "ok:..." and so fails with its result
    // shown, instead of `error()` being read from an answer that has none.
    EXPECT_EQ(answer ? "ok:" + answer->dump() : answer.error(), c.expected) << c.command;
  }
  // Optional arguments given as null take their defaults.
  EXPECT_EQ(child->invoke("history_get", "dashboard", Json{{"limit", nullptr}, {"offset", nullptr}}),
            (Json{{"rows", Json::array()}, {"total", 0}}));
  // A bytes payload has no keys to look up, so the refusal still names the argument but gives the
  // payload kind as the cause, not a missing key.
  EXPECT_EQ(child->invoke_bytes("auth_changed", "dashboard", {0x01, 0xff}).error(),
            "invalid args `authenticated` for command `auth_changed`: command auth_changed expected a value for key "
            "authenticated but the IPC call used a bytes payload");
  // The same -5 that is refused as a width is accepted as `x`, since a position may lie left of
  // the origin.
  EXPECT_EQ(*child->invoke("set_pill_frame", "main", Json{{"width", 300}, {"height", 10}, {"x", -5}, {"y", 0}}),
            Json(nullptr));
  // Extra keys are ignored.
  EXPECT_EQ(*child->invoke("set_pill_dismiss_armed", "main", Json{{"armed", true}, {"unused", 1}}), Json(nullptr));
  // From the pill, auth_changed is ignored: null, a warning, no event.
  EXPECT_EQ(*child->invoke("auth_changed", "main", Json{{"authenticated", true}}), Json(nullptr));
  // The warning shows that the call reached the window check, so the missing event below is a
  // decision of the command and not a lost request.
  EXPECT_TRUE(child->wait_stderr("auth_changed ignored from non-dashboard window 'main'"));
  // Absence can only be tested for a limited time, and these 50 ms are spent in full on every
  // passing run. It has to come before the dashboard's call, which does send this event.
  EXPECT_FALSE(child->wait_event("auth:changed", std::chrono::milliseconds(50)));
  // From the dashboard it is honoured and announced to every page.
  EXPECT_EQ(*child->invoke("auth_changed", "dashboard", Json{{"authenticated", true}}), Json(nullptr));
  auto changed = child->wait_event("auth:changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->payload, Json(true));
  // No single window is named as the receiver, which is how a broadcast differs from an event sent
  // to one page.
  EXPECT_FALSE(changed->to);
  EXPECT_EQ(child->stop(), 0);
}

// Four records probe the default filter from both sides: the program's own target passes at info
// but not at debug, another target passes at warn but not at info.
TEST(CoreBridge, DefaultLogFilterWritesOwnInfoButNotOtherTargetsInfo) {
  auto child = start_child();
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->host("log", Json{{"level", "info"}, {"target", "some_library"}, {"message", "foreign info"}}));
  ASSERT_TRUE(child->host("log", Json{{"level", "warn"}, {"target", "some_library"}, {"message", "foreign warn"}}));
  // The target has a `::hotkey` suffix, so this also covers that modules below the program's own
  // target count as its own.
  ASSERT_TRUE(child->host("log", Json{{"level", "info"}, {"target", "vozozivorize_dod::hotkey"}, {"message", "own info"}}));
  ASSERT_TRUE(child->host("log", Json{{"level", "debug"}, {"target", "vozozivorize_dod"}, {"message", "own debug"}}));
  // The program is ended before its log is read; otherwise the two checks for missing text could
  // pass merely because a line had not arrived yet.
  EXPECT_EQ(child->stop(), 0);
  std::string log = child->stderr_text();
  EXPECT_NE(log.find("DuzivurOveri"), std::string::npos);  // the start-up record
  EXPECT_NE(log.find("own info"), std::string::npos);
  EXPECT_NE(log.find("foreign warn"), std::string::npos);
  EXPECT_EQ(log.find("foreign info"), std::string::npos);
  EXPECT_EQ(log.find("own debug"), std::string::npos);
}

TEST(CoreBridge, DashboardIsShownByItsFirstFinishedLoadOnly) {
  auto child = start_child();
  ASSERT_TRUE(child);
  // Counts the "show" operations recorded for the dashboard so far. A failed request gives -1,
  // which is not 0, so it ends the polling loop below at once and then fails the comparison with
  // 1.
  auto count_shows = [&] {
    auto record = child->host("windows");
    int shows = 0;
    if (!record) return -1;
    for (const auto& op : (*record)["ops"]) shows += op["window"] == "dashboard" && op["op"] == "show";
    return shows;
  };
  // Created hidden by setup, shown when its page finished loading: a request that reached the
  // loop while setup still ran is answered before that load.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (count_shows() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(count_shows(), 1);
  // Two more finished loads, as a page reload would cause, must leave the count at 1; a second
  // show could bring back a window the user had closed.
  ASSERT_TRUE(child->host("page_load", Json{{"window", "dashboard"}, {"phase", "finished"}}));
  ASSERT_TRUE(child->host("page_load", Json{{"window", "dashboard"}, {"phase", "finished"}}));
  EXPECT_EQ(count_shows(), 1);
  auto record = *child->host("windows");
  // The windows are read by position, so this also fixes their order: "main" first and still
  // hidden, "dashboard" second.
  EXPECT_EQ(record["windows"][0]["label"], "main");
  EXPECT_EQ(record["windows"][0]["visible"], false);
  EXPECT_EQ(record["windows"][1]["label"], "dashboard");
  EXPECT_EQ(record["windows"][1]["visible"], true);
  EXPECT_EQ(child->stop(), 0);
}

TEST(CoreBridge, ExitSetsTheThreeStopFlagsAndEndsCleanly) {
  ChildOptions options;
  // Opens the program's own target down to debug and keeps the rest at warn, so the stop-flag
  // lines searched for below are not filtered out at a lower level.
  options.env["DUZIVUROVERI_LOG"] = "vozozivorize_dod=debug,warn";
  auto child = start_child(options);
  ASSERT_TRUE(child);
  // The request is answered with null before the process goes away, so the reply and the exit code
  // are checked separately.
  EXPECT_EQ(*child->host("exit", Json{{"code", 0}}), Json(nullptr));
  EXPECT_EQ(child->wait_exit(), 0);
  std::string log = child->stderr_text();
  for (const char* flag : {"ConfigWatcherStopFlag", "HitTestStopFlag", "ForegroundTrackerStopFlag"}) {
    EXPECT_NE(log.find(std::string("exit: stop flag duz::core::") + flag + " set"), std::string::npos) << flag;
  }
  // The socket file has to be removed by the exiting program itself; the check runs after
  // `wait_exit`, while `child` still knows its root folder.
  EXPECT_FALSE(std::filesystem::exists(child->root() / "bridge.sock"));
}

TEST(CoreBridge, MalformedRequestsGetABridgeError) {
  auto child = start_child();
  ASSERT_TRUE(child);
  // `request` sends the JSON as it is, without the "invoke" or "host" key that the other calls
  // rely on.
  EXPECT_EQ(child->request(Json{{"nothing", 1}}).error(), "bridge: a request names \"invoke\" or \"host\"");
  EXPECT_EQ(child->host("no_such_request").error(), "unknown host request `no_such_request`");
  // A clean stop shows that neither bad request brought the program down.
  EXPECT_EQ(child->stop(), 0);
}

TEST(CoreBridge, DesktopStartWithoutADisplayRefuses) {
  ChildOptions options;
  // Clears the default arguments so that the program takes its ordinary desktop start.
  options.args = {};
  // Both variables are set to empty rather than left out, so a display of the machine running the
  // tests can't be picked up.
  options.env["DISPLAY"] = "";
  options.env["WAYLAND_DISPLAY"] = "";
  // Starts the client directly, because `start_child` would report the expected refusal as a test
  // failure.
  auto child = BridgeClient::start(options);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("cannot open the display"), std::string::npos) << child.error();
}

}  // namespace
}  // namespace duz::testing
