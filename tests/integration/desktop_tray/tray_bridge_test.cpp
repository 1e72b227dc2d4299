// The tray of the test build, through the bridge: the menu the program builds at start-up,
// clicks on its items and what each one does.
#include <gtest/gtest.h>

#include <thread>

#include "bridge_client.hpp"

namespace duz::testing {
namespace {

// Tries `pred` first and looks at the clock only after a failure, every 10 ms for about 5 seconds.
// The predicate may run many times, so it should only read state.
template <typename Pred>
bool eventually(Pred pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An unknown label gives null, which `checked` walks as an empty list, so a missing submenu fails
// the comparison of marks.
Json submenu(const Json& tray, const std::string& label) {
  for (const auto& e : tray["menu"]) {
    if (e["label"] == label) return e["entries"];
  }
  return nullptr;
}

// Keeps menu order and returns every marked id, so comparing with a one-element list proves both
// which entry is marked and that no other is.
std::vector<std::string> checked(const Json& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) {
    if (e["checked"].get<bool>()) ids.push_back(e["id"]);
  }
  return ids;
}

TEST(TrayBridge, TheMenuAndWhatItsItemsDo) {
  auto started = BridgeClient::start();
  ASSERT_TRUE(started) << started.error();
  auto& child = **started;
  auto tray = child.host("tray");
  ASSERT_TRUE(tray) << tray.error();
  // The request can succeed without a tray to describe, so the answer's type is checked before its
  // fields are read.
  ASSERT_TRUE(tray->is_object()) << child.stderr_text();
  EXPECT_EQ((*tray)["id"], "app.velmora.duzivuroveri");
  EXPECT_EQ((*tray)["tooltip"], "DuzivurOveri");
  std::vector<std::string> labels;
  for (const auto& e : (*tray)["menu"]) labels.push_back(e["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Home", "Check for updates", "Paste last transcript", "Shortcuts",
                                              "Microphone", "Languages", "Help", "Exit"}));
  // Portuguese is marked at the start, which makes the later click on `lang:en` a real change.
  EXPECT_EQ(checked(submenu(*tray, "Languages")), std::vector<std::string>{"lang:pt"});
  EXPECT_EQ(checked(submenu(*tray, "Microphone")), std::vector<std::string>{"mic.default"});

  // A language is saved and becomes the only mark.
  ASSERT_TRUE(child.host("tray_click", Json{{"item", "lang:en"}}));
  // The saved setting and the rebuilt menu are polled together, since the click may return before
  // either has changed. A failed request counts as not yet.
  EXPECT_TRUE(eventually([&] {
    auto config = child.invoke("get_config", "dashboard");
    auto now = child.host("tray");
    return config && (*config)["language"] == "en" && now &&
           checked(submenu(*now, "Languages")) == std::vector<std::string>{"lang:en"};
  }));

  ASSERT_TRUE(child.host("tray_click", Json{{"item", "paste_last"}}));
  auto paste = child.wait_event("tray:paste-last");
  ASSERT_TRUE(paste);
  EXPECT_TRUE(paste->payload.is_null());

  // Shortcuts shows the dashboard first, then sends it to its settings.
  ASSERT_TRUE(child.host("tray_click", Json{{"item", "shortcuts"}}));
  // Waiting for the event first means the show has already happened, so the window record can be
  // read once without polling.
  auto go = child.wait_event("dashboard:goto");
  ASSERT_TRUE(go);
  EXPECT_EQ(go->payload, "settings");
  auto windows = child.host("windows");
  ASSERT_TRUE(windows);
  // Stays false if no dashboard is listed, so a missing window fails as a hidden one does.
  bool dashboard_visible = false;
  for (const auto& w : (*windows)["windows"]) {
    if (w["label"] == "dashboard") dashboard_visible = w["visible"].get<bool>();
  }
  EXPECT_TRUE(dashboard_visible);

  ASSERT_TRUE(child.host("tray_click", Json{{"item", "help"}}));
  EXPECT_TRUE(eventually([&] {
    auto services = child.host("services");
    if (!services) return false;
    // The whole record is searched, because other operations may stand before or after this one.
    for (const auto& op : (*services)["ops"]) {
      if (op["op"] == "open_url" && op["url"] == "https://velmora.app/") return true;
    }
    return false;
  }));

  EXPECT_EQ(child.host("tray_click", Json{{"item", "nope"}}).error(), "no menu item `nope`");
  // Quit comes last, as it ends the program; it also shows that the unknown item above did no
  // harm.
  ASSERT_TRUE(child.host("tray_click", Json{{"item", "quit"}}));
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace duz::testing
