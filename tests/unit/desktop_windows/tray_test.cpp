/*
 * Tests the tray menu from its row plan up to clicks on a running application. The plan is
 * computed from the configured microphone and the device list, then turned into check items;
 * setup_tray puts these into the full menu. A click runs its handler on the event loop, which
 * tries to save the choice, and a resync then sets the marks from the config as it now stands. The
 * fixture runs that loop on its own thread, so tests change the fakes first, reach the tray
 * through on_loop or click, and read the recorded menu once the loop has caught up.
 */
#include "desktop/tray.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::desktop {
namespace {

using json::Json;
using Rows = std::vector<MicrophoneMenuRow>;

TEST(TrayMicrophonePlan, FollowsTheRowRules) {
  struct Case {
    std::string configured;
    std::vector<std::string> devices;
    Rows rows;
    std::string selected;
  };
  // Every expected list opens with this row, and it stays enabled even when there are no devices
  // at all.
  const MicrophoneMenuRow def{"mic.default", "Default", true};
  const std::vector<Case> cases{
      {"default", {"A", "B"}, {def, {"mic.name:A", "A", true}, {"mic.name:B", "B", true}}, "mic.default"},
      {"", {}, {def}, "mic.default"},
      {"B", {"A", "B"}, {def, {"mic.name:A", "A", true}, {"mic.name:B", "B", true}}, "mic.name:B"},
      // configured but absent: greyed, checked, second
      {"USB", {"A"}, {def, {"mic.name:USB", "USB", false}, {"mic.name:A", "A", true}}, "mic.name:USB"},
      {"USB", {}, {def, {"mic.name:USB", "USB", false}}, "mic.name:USB"},
  };
  for (const auto& c : cases) {
    auto plan = build_tray_microphone_menu(c.configured, c.devices);
    EXPECT_EQ(plan.rows, c.rows) << c.configured;
    EXPECT_EQ(plan.selected_id, c.selected) << c.configured;
    auto items = tray_microphone_items(plan);
    // A hard stop, because the loop below uses the same index in both lists.
    ASSERT_EQ(items.size(), c.rows.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].kind, framework::TrayMenuEntry::Kind::Check);
      // Check items do not exclude each other by themselves; comparing each id with the selected
      // one is what leaves a single mark.
      EXPECT_EQ(items[i].checked, items[i].id == c.selected);
      EXPECT_EQ(items[i].enabled, c.rows[i].enabled);
    }
  }
}

// A core application on the headless host (fake neighbours) with its event loop running on
// a thread of its own, and the tray built by this module.
struct TrayFixture : ::testing::Test {
  // SetUp reads this, so a derived fixture has to change it in its constructor.
  bool with_icon = true;
  std::unique_ptr<core::testing::CoreFixture> base;
  std::shared_ptr<framework::headless::HeadlessApp> app;
  std::thread loop;
  TrayOptions options{"https://site.example/"};

  void SetUp() override {
    base = std::make_unique<core::testing::CoreFixture>(false, [this](framework::AppContext& context) {
      // 2 x 2 pixels of four bytes each make the 16 bytes.
      if (with_icon) context.default_window_icon = framework::IconImage{2, 2, std::vector<std::uint8_t>(16, 0xff)};
    });
    app = base->app;
    // The fakes are filled before the loop's thread starts, so the two threads do not touch them
    // at once here.
    base->fakes.audio->devices = std::vector<std::string>{"Virtual Microphone", "USB Mic"};
    base->fakes.settings->config = Json{{"language", "pt"}, {"input_device", "default"}};
    // The thread holds its own shared pointer, which keeps the application alive for as long as
    // run() is using it.
    loop = std::thread([a = app] { a->run(nullptr); });
  }
  void TearDown() override {
    app->request_exit(0);
    // Needed even after a failed test: destroying a thread that is still joinable ends the
    // process.
    loop.join();
  }

  // Runs fn on the loop's thread and hands back its result. It blocks until fn is done, so callers
  // may capture locals by reference, but a call from the loop's own thread would wait for itself.
  template <typename Fn>
  auto on_loop(Fn fn) {
    using R = decltype(fn());
    // A promise can only be moved; holding it by shared pointer keeps the posted lambda copyable.
    auto done = std::make_shared<std::promise<R>>();
    auto future = done->get_future();
    (void)app->post([fn, done]() mutable {
      // A void result has no value to pass on, so the promise is only marked as done.
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    return future.get();
  }
  // Runs everything posted so far.
  void drain() {
    // The loop takes tasks in the order they were posted, so once this empty one has run, the
    // earlier ones have too.
    on_loop([] {});
  }
  void build() {
    auto built = on_loop([&] { return setup_tray(app, options, {}); });
    ASSERT_TRUE(built) << built.error();
  }
  void click(const std::string& id) {
    ASSERT_TRUE(app->tray()->click(id));
    // The handler has to finish first, because only then is its resync in the queue for the second
    // drain to wait for.
    drain();
    drain();  // a resync posted by the handler
  }
  // Returns the entries under a top-level label, or null when the menu has no such label.
  Json submenu(const std::string& label) {
    Json tray = app->tray()->record();
    for (const auto& e : tray["menu"]) {
      if (e["label"] == label) return e["entries"];
    }
    return nullptr;
  }
  // Gives all marked ids rather than the first, so a group with two marks or none shows up in the
  // comparison.
  std::vector<std::string> checked(const std::string& label) {
    std::vector<std::string> ids;
    for (const auto& e : submenu(label)) {
      if (e["checked"].get<bool>()) ids.push_back(e["id"]);
    }
    return ids;
  }
  std::vector<std::string> ids(const std::string& label) {
    std::vector<std::string> out;
    for (const auto& e : submenu(label)) out.push_back(e["id"]);
    return out;
  }
  std::vector<std::string> event_names() { return base->event_names(); }
  std::vector<std::string> strs(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }
};

TEST_F(TrayFixture, BuildsTheEightEntriesWithBothGroupsMarked) {
  build();
  Json tray = app->tray()->record();
  EXPECT_EQ(tray["id"], DUZ_IDENTIFIER);
  EXPECT_EQ(tray["tooltip"], "DuzivurOveri");
  std::vector<std::string> labels;
  for (const auto& e : tray["menu"]) {
    labels.push_back(e["label"]);
    EXPECT_TRUE(e["enabled"].get<bool>());
  }
  EXPECT_EQ(labels, strs({"Home", "Check for updates", "Paste last transcript", "Shortcuts", "Microphone",
                          "Languages", "Help", "Exit"}));
  // Devices follow the default row in the order the audio fake lists them.
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:Virtual Microphone", "mic.name:USB Mic"}));
  EXPECT_EQ(checked("Microphone"), strs({"mic.default"}));
  // The last id has an empty language code; it is the auto-detect entry.
  EXPECT_EQ(ids("Languages"), strs({"lang:pt", "lang:en", "lang:es", "lang:fr", "lang:de", "lang:it", "lang:ja",
                                    "lang:zh", "lang:"}));
  EXPECT_EQ(checked("Languages"), strs({"lang:pt"}));
  EXPECT_TRUE(app->try_state<TrayState>());
}

TEST_F(TrayFixture, LanguageOutsideTheTableMarksNoneAndFailingEnumerationStillBuildsTheGroup) {
  // Replaces the config of SetUp before the menu is built. The match is exact: "pt-br" does not
  // fall back to the "pt" row.
  base->fakes.settings->config = Json{{"language", "pt-br"}, {"input_device", "USB Mic"}};
  // A failed enumeration counts as an empty device list, so the configured microphone appears as
  // absent: second and greyed.
  base->fakes.audio->devices = tl::unexpected(std::string("no server"));
  build();
  EXPECT_TRUE(checked("Languages").empty());
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:USB Mic"}));
  EXPECT_EQ(checked("Microphone"), strs({"mic.name:USB Mic"}));
  EXPECT_FALSE(submenu("Microphone")[1]["enabled"].get<bool>());
}

struct TrayWithoutIcon : TrayFixture {
  // The base constructor has already set the flag to true, and SetUp runs after this body, so the
  // change is in time.
  TrayWithoutIcon() { with_icon = false; }
};

TEST_F(TrayWithoutIcon, ThereIsNoTrayAndTheUpdatesDoNothing) {
  auto built = on_loop([&] { return setup_tray(app, options, {}); });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "no default window icon available");
  // The state is registered only by a successful setup. The two updates below find none and return
  // without creating a tray.
  EXPECT_FALSE(app->try_state<TrayState>());
  resync_tray(app);
  on_loop([&] { rebuild_tray_microphones(app, {"X"}); });
  EXPECT_TRUE(app->tray()->record().is_null());
}

TEST_F(TrayFixture, ALanguageClickIsSavedAndReMarked) {
  build();
  click("lang:en");
  // The handler has written to the config, and the mark checked next is derived from that value.
  EXPECT_EQ(base->fakes.settings->config->at("language"), "en");
  EXPECT_EQ(checked("Languages"), strs({"lang:en"}));
  click("lang:");  // Auto-detect stores an empty language
  EXPECT_EQ(base->fakes.settings->config->at("language"), "");
  EXPECT_EQ(checked("Languages"), strs({"lang:"}));
}

TEST_F(TrayFixture, ARefusedChoiceSnapsBackAndAVanishedMicrophoneIsAnnounced) {
  log::ScopedLogCapture logs;
  build();
  // From here saving fails, so the config keeps "default" and the resync moves the mark back
  // there.
  base->fakes.settings->save_error = core::services::ConfigSaveError{core::services::ConfigSaveError::Kind::DeviceUnavailable,
                                                               "USB Mic"};
  click("mic.name:USB Mic");
  EXPECT_TRUE(logs.contains("tray: microphone 'USB Mic' was not applied: Input device 'USB Mic' is not available",
                            log::Level::Warn));
  EXPECT_EQ(checked("Microphone"), strs({"mic.default"}));
  {
    // Events can be added from other threads, so the list is read under the fixture's mutex.
    std::lock_guard lock(base->mutex);
    // Calling back() on an empty vector is undefined, hence the assertion before it.
    ASSERT_FALSE(base->events.empty());
    EXPECT_EQ(base->events.back().name, "dictation:mic-issue");
    EXPECT_EQ(base->events.back().payload_json, R"({"reason":"capture-error","device":"USB Mic"})");
  }
  // A failure of another kind is only logged. The count at the end stays at 1 because this click
  // sends no microphone event.
  base->fakes.settings->save_error = core::services::ConfigSaveError{core::services::ConfigSaveError::Kind::Other, "disk full"};
  click("lang:de");
  EXPECT_TRUE(logs.contains("tray: language 'de' was not applied: disk full", log::Level::Warn));
  EXPECT_EQ(checked("Languages"), strs({"lang:pt"}));
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "dictation:mic-issue"), 1);
}

TEST_F(TrayFixture, PlainItemsDoWhatTheyName) {
  build();
  click("paste_last");
  click("shortcuts");
  click("help");
  click("check_updates");
  auto names = event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "tray:paste-last"), 1);
  {
    std::lock_guard lock(base->mutex);
    auto it = std::find_if(base->events.begin(), base->events.end(), [](auto& e) { return e.name == "dashboard:goto"; });
    ASSERT_NE(it, base->events.end());
    // The payload is JSON text, so the quotes belong to the expected value.
    EXPECT_EQ(it->payload_json, R"("settings")");
  }
  auto dashboard = app->get_window(core::kDashboardLabel);
  ASSERT_TRUE(dashboard);
  EXPECT_TRUE(*dashboard->is_visible());
  // The help entry opens the address given in TrayOptions, which the headless host records instead
  // of starting a browser.
  bool opened = false;
  Json record = app->services_record();
  for (const auto& op : record["ops"]) {
    if (op["op"] == "open_url" && op["url"] == "https://site.example/") opened = true;
  }
  EXPECT_TRUE(opened);
  // The update check may still be under way when the drains return, so this polls for up to 200 x
  // 5 ms, one second.
  for (int i = 0; i < 200 && base->fakes.account->log.count("check_for_updates:user") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(base->fakes.account->log.count("check_for_updates:user"), 1u);
}

TEST_F(TrayFixture, RefreshRebuildsOnlyWhenTheRowsChange) {
  build();
  app->tray()->fail("replace_submenu", std::string("menu gone"));
  // The same set in another order: no rebuild, only the marks.
  on_loop([&] { rebuild_tray_microphones(app, {"USB Mic", "Virtual Microphone"}); });
  // The rows keep their old places: "USB Mic" is still last although the new list starts with it.
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:Virtual Microphone", "mic.name:USB Mic"}));
  app->tray()->fail("replace_submenu", std::nullopt);
  // One device fewer is a different set of rows, so this time the submenu is replaced.
  on_loop([&] { rebuild_tray_microphones(app, {"USB Mic"}); });
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:USB Mic"}));

  // The configured device vanishes and returns: greyed, then enabled again.
  base->fakes.settings->config = Json{{"language", "pt"}, {"input_device", "USB Mic"}};
  // The refresh reads the config again. "USB Mic" is now the configured device and missing from
  // the list, so it moves to second place and is greyed.
  on_loop([&] { rebuild_tray_microphones(app, {"Virtual Microphone"}); });
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:USB Mic", "mic.name:Virtual Microphone"}));
  EXPECT_FALSE(submenu("Microphone")[1]["enabled"].get<bool>());
  // The ids are the same as before, but the row's enabled flag differs, and that alone is enough
  // for a rebuild.
  on_loop([&] { rebuild_tray_microphones(app, {"USB Mic", "Virtual Microphone"}); });
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:USB Mic", "mic.name:Virtual Microphone"}));
  EXPECT_TRUE(submenu("Microphone")[1]["enabled"].get<bool>());
  EXPECT_EQ(checked("Microphone"), strs({"mic.name:USB Mic"}));
}

TEST_F(TrayFixture, FailuresAreLoggedAndTheMenuStaysUsable) {
  log::ScopedLogCapture logs;
  build();
  app->tray()->fail("replace_submenu", std::string("menu gone"));
  // "Other" changes the rows, so a replacement is attempted and fails; the three old entries must
  // remain.
  on_loop([&] { rebuild_tray_microphones(app, {"Other"}); });
  EXPECT_TRUE(logs.contains("tray: could not rebuild the microphone list: menu gone", log::Level::Warn));
  EXPECT_EQ(ids("Microphone"), strs({"mic.default", "mic.name:Virtual Microphone", "mic.name:USB Mic"}));

  app->tray()->fail("set_checked", std::string("no item"));
  resync_tray(app);  // from this thread: posted to the loop
  drain();
  // One attempt for each of the 3 microphone and 9 language items: a failed mark does not keep the
  // rest from being tried.
  EXPECT_EQ(logs.count("tray: could not set the mark on '"), 3u + 9u);
  app->tray()->fail("set_checked", std::nullopt);

  base->fakes.settings->config = tl::unexpected(std::string("no folder"));
  resync_tray(app);
  // Queued behind the resync posted just above, so when this returns both have run and both log
  // lines can be checked.
  on_loop([&] { rebuild_tray_microphones(app, {"X"}); });
  EXPECT_TRUE(logs.contains("tray: could not re-read the config to resync the menu: no folder", log::Level::Warn));
  EXPECT_TRUE(logs.contains("tray: could not read the config to refresh the microphone list: no folder",
                            log::Level::Warn));
}

TEST_F(TrayFixture, QuitEndsTheLoopWithStatusZero) {
  build();
  // Clicks the tray directly, since the fixture's click would then drain a loop that may already
  // have ended.
  ASSERT_TRUE(app->tray()->click("quit"));
  // Returns only when run() has ended, which is the first half of what the test proves.
  loop.join();
  // TearDown joins this member again, and joining a thread twice throws, so an empty one takes its
  // place.
  loop = std::thread([] {});
  bool exited = false;
  Json record = app->services_record();
  for (const auto& op : record["ops"]) {
    if (op["op"] == "exit" && op["code"] == 0) exited = true;
  }
  EXPECT_TRUE(exited);
}

}  // namespace
}  // namespace duz::desktop
