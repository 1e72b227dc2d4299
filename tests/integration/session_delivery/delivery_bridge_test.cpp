// Paste last transcript and the text-target command of the test build, with focus and
// delivery scripted through the bridge and rows laid into the child's "history.db".
#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "settings/history.hpp"

namespace duz::testing {
namespace {

using namespace std::chrono_literals;

// Made-up window numbers: with the desktop scripted they only have to differ from each other and
// match between what a test scripts and what it reads back.
constexpr std::int64_t kEditor = 4660;
constexpr std::int64_t kDesktop = 4661;

// Owns the running program for one test. The client is null when the start failed, so each test
// asserts it before anything else; the helpers below use it unchecked.
struct Child {
  std::unique_ptr<BridgeClient> client;

  // Returns a value, so a fatal ASSERT cannot be used here: a failed start is recorded with
  // ADD_FAILURE and handed on as a null client.
  static Child start() {
    ChildOptions options;
    options.env["DUZIVUROVERI_TEST_DESKTOP"] = "scripted";
    options.env["DUZIVUROVERI_TEST_SOUND"] = "count";
    auto started = BridgeClient::start(std::move(options));
    if (!started) ADD_FAILURE() << started.error();
    return Child{started ? std::move(*started) : nullptr};
  }

  Answer desktop(const Json& args) { return client->host("hook", Json{{"name", "desktop"}, {"args", args}}); }
  // Sends an empty script, so the list is read without setting any field of the desktop.
  Json deliveries() { return (*desktop(Json::object()))["deliveries"]; }
  Json sound_plays() { return (*client->host("hook", Json{{"name", "sound"}}))["plays"]; }
  // A failed ASSERT in here leaves only this helper; the calling test goes on to its next line.
  void sign_in() { ASSERT_TRUE(client->invoke("auth_changed", "dashboard", Json{{"authenticated", true}})); }
  // Writes through a second HistoryStore opened by the test process on the child's folder, so the
  // child hears of the row only by reading the database.
  void store(const std::string& text) {
    settings::HistoryStore store(client->config_home() / DUZ_IDENTIFIER);
    ASSERT_TRUE(settings::insert_transcript(store, text, 1, std::nullopt, std::string("pt"), std::string("cloud")));
  }
  // Adds each comparison as 0 or 1 over the events at hand, with no wait of its own.
  std::size_t count(const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : client->events()) n += e.name == event;
    return n;
  }
};

TEST(PasteLastBridge, SignedOutFailsAndAsksForTheSignInOnce) {
  auto child = Child::start();
  ASSERT_TRUE(child.client);
  ASSERT_TRUE(child.desktop(Json{{"foreground", kEditor}}));
  // With an editor in front and a row to paste, the missing sign-in is the one thing left to stop
  // the delivery.
  child.store("não deve ser colado");
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "main").error(), "Entre na sua conta para usar o DuzivurOveri.");
  auto required = child.client->wait_event("auth:required");
  ASSERT_TRUE(required);
  EXPECT_EQ(required->payload, Json(nullptr));
  // The event is expected not to come, so the wait is cut to 100 ms.
  EXPECT_FALSE(child.client->wait_event("auth:required", 100ms, 1));
  EXPECT_EQ(child.deliveries(), Json::array());
}

TEST(PasteLastBridge, EmptyOrFilteredHistoryTypesNothing) {
  auto child = Child::start();
  ASSERT_TRUE(child.client);
  child.sign_in();
  ASSERT_TRUE(child.desktop(Json{{"foreground", kEditor}}));
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "main"), Json(nullptr));  // no history yet
  // Pasteable text under the filtered row: falling back to it would show up in the deliveries
  // below.
  child.store("um texto mais antigo");
  child.store("[Música]");  // the newest row holds only a non-speech tag; older rows are not tried
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "main"), Json(nullptr));
  EXPECT_EQ(child.deliveries(), Json::array());
  // Shows that the null answers came from the history and not from the sign-in check.
  EXPECT_EQ(child.count("auth:required"), 0u);
}

TEST(PasteLastBridge, TheNewestRowGoesIntoTheForeground) {
  auto child = Child::start();
  ASSERT_TRUE(child.client);
  child.sign_in();
  child.store("primeiro");
  child.store("segundo texto, com acentuação");
  ASSERT_TRUE(child.desktop(Json{{"foreground", kEditor}}));
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "dashboard"), Json(nullptr));
  // The recorded target names no window (its "foreground" is null), while "window" holds the one
  // that was in front at the delivery.
  EXPECT_EQ(child.deliveries(), (Json::array({Json{{"text", "segundo texto, com acentuação"},
                                                   {"target", Json{{"foreground", nullptr}}},
                                                   {"window", kEditor},
                                                   {"outcome", "delivered"}}})));
  EXPECT_EQ(child.sound_plays(), 0);  // paste-last plays no confirmation sound

  // A refused delivery (the desktop in front) is no error; an uncertain one is.
  ASSERT_TRUE(child.desktop(Json{{"foreground", kDesktop}, {"never_receives_text", {kDesktop}}, {"clear_deliveries", true}}));
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "main"), Json(nullptr));
  // "clear_deliveries" emptied the list in the script above, so index 0 is the refused delivery
  // and not the earlier "segundo texto".
  EXPECT_EQ(child.deliveries()[0]["outcome"], "refused: its window class never receives dictated text");
  // The editor is not among the windows that never receive text, so this delivery gets past the
  // refusal and as far as the failing chord.
  ASSERT_TRUE(child.desktop(Json{{"foreground", kEditor}, {"chord_error", "XTest refused"}}));
  EXPECT_EQ(child.client->invoke("paste_last_transcript", "main").error(), "paste chord failed: XTest refused");
}

TEST(TextTargetBridge, CheckTextTargetFollowsTheScriptedFocus) {
  auto child = Child::start();
  ASSERT_TRUE(child.client);
  ASSERT_TRUE(child.desktop(Json{{"foreground", nullptr}}));
  EXPECT_EQ(child.client->invoke("check_text_target", "dashboard").error(),
            "Place the cursor in a text field before starting voice typing. No active window found");
  ASSERT_TRUE(child.desktop(Json{{"foreground", kEditor},
                                 {"caret", Json{{"hwnd", kEditor}, {"thread_id", 3}, {"process_id", 77}, {"name", "Corpo"}}}}));
  EXPECT_EQ(child.client->invoke("check_text_target", "dashboard"),
            (Json{{"hwnd", kEditor}, {"thread_id", 3}, {"process_id", 77}, {"name", "Corpo"}}));
  // The focus leaves for a window the tracker saw: it stands in while no caret is found.
  ASSERT_TRUE(child.desktop(Json{{"caret", nullptr},
                                 {"windows", Json::array({Json{{"hwnd", kEditor}, {"thread_id", 3}, {"process_id", 77},
                                                               {"title", "Editor"}}})}}));
  // Until the tracker's next pass the target stored by the last check is remembered.
  Answer answer;
  // Asks again for up to 5 s until the name changes. An error also ends the loop, so that the
  // comparison below reports it at once; at the deadline the answer is still "Corpo" and fails
  // there too.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    answer = child.client->invoke("check_text_target", "dashboard");
    if (!answer || (*answer)["name"] != "Corpo") break;
  }
  // The window, thread and process are those of the caret before; only the name tells the two
  // sources apart, "Editor" being the scripted window title.
  EXPECT_EQ(answer, (Json{{"hwnd", kEditor}, {"thread_id", 3}, {"process_id", 77}, {"name", "Editor"}}));
  auto state = child.client->wait_event("text-target:state");
  ASSERT_TRUE(state);
}

}  // namespace
}  // namespace duz::testing
