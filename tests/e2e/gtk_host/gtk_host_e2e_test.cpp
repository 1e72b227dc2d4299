// The program on the desktop host, driven from outside: its windows as the X server sees
// them, the fixture page's checks of the page protocol, a second start, and the exit.
#include <gtest/gtest.h>

#include <set>

#include "e2e_program.hpp"

namespace duz::e2e {
namespace {

ProgramOptions fixture_pages() {
  ProgramOptions o;
  o.env["DUZIVUROVERI_TEST_PAGES"] = DUZ_FIXTURE_PAGES;
  return o;
}

TEST(GtkHost, PillStartsHiddenAtItsPlaceAndTheDashboardShowsAfterItsFirstLoad) {
  Program program(test_folder("start"), {});
  auto pill_xid = program.xid("main");
  auto dashboard_xid = program.xid("dashboard");
  ASSERT_TRUE(pill_xid && dashboard_xid) << program.stderr_text();

  auto pill = x_window_info(*pill_xid);
  ASSERT_TRUE(pill);
  EXPECT_FALSE(pill->viewable);
  EXPECT_TRUE(pill->override_redirect);  // outside the window manager, so its input shape holds
  EXPECT_EQ(pill->depth, 32);            // an RGBA visual: the page's transparency shows
  EXPECT_EQ(pill->x, 832);
  EXPECT_EQ(pill->y, 885);
  EXPECT_EQ(pill->width, 200);
  EXPECT_EQ(pill->height, 134);

  ASSERT_TRUE(program.wait_page_load("dashboard"));
  std::optional<XWindowInfo> dashboard;
  ASSERT_TRUE(eventually([&] {
    dashboard = x_window_info(*dashboard_xid);
    return dashboard && dashboard->viewable;
  })) << "the dashboard never became visible";
  EXPECT_EQ(dashboard->width, 1366);
  EXPECT_EQ(dashboard->height, 860);
  EXPECT_FALSE(dashboard->override_redirect);
  EXPECT_FALSE(x_window_info(*pill_xid)->viewable);  // nobody signed in: the pill stays hidden
  // The page's background, which the window also has, shows once the page painted.
  EXPECT_TRUE(wait_painted(dashboard->x + 20, dashboard->y + 20, "#f4f1ea")) << pixel_at(dashboard->x + 20, dashboard->y + 20);
  EXPECT_TRUE(wait_drawn(*dashboard)) << "the dashboard page drew nothing";
  screenshot("dashboard");
  screenshot("pill-hidden", XWindowInfo{832, 885, 200, 134, false, true});

  // The browser's sign-in return reaches this program: it is the user's handler of its scheme.
  std::filesystem::path data = std::getenv("XDG_DATA_HOME");
  std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  std::string entry = run_command("cat '" + (data / "applications/app.velmora.duzivuroveri.desktop").string() + "'");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/velmora-voice;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(std::string("Exec=\"") + DUZ_PROGRAM_PATH + "\" %u"), std::string::npos) << entry;
  std::string defaults = run_command("cat '" + (config / "mimeapps.list").string() + "'");
  EXPECT_NE(defaults.find("x-scheme-handler/velmora-voice=app.velmora.duzivuroveri.desktop"), std::string::npos)
      << defaults;
  EXPECT_EQ(run_command("xdg-mime query default x-scheme-handler/velmora-voice"), "app.velmora.duzivuroveri.desktop\n");

  EXPECT_EQ(program.stop(), 0);
}

TEST(GtkHost, FixturePageSpeaksThePageProtocol) {
  Program program(test_folder("fixture"), fixture_pages());
  ASSERT_TRUE(program.wait_event("fixture:done")) << program.stderr_text();
  std::set<std::string> passed;
  for (const auto& r : program.events("fixture:result")) {
    const auto& p = r["payload"];
    EXPECT_TRUE(p["ok"].get<bool>()) << p["name"] << ": " << json::dump(p["detail"]);
    if (p["ok"].get<bool>()) passed.insert(p["name"].get<std::string>());
  }
  for (const char* name : {"inline-script-blocked", "inline-style-applies", "own-command-answer", "own-command-error",
                           "unknown-command", "denied-plugin-call", "opener-scope", "app-version", "deep-link-current",
                           "inner-size", "is-maximized", "toggle-maximize", "events-in-order", "unlisten", "emit-to", "program-event", "pill-takes-no-focus",
                           "foreign-frame-no-host"}) {
    EXPECT_TRUE(passed.count(name)) << name << " did not pass";
  }
  // Navigating away is refused and the page stays on our origin, still able to call.
  auto still = program.wait_event("fixture:still-here");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->at("payload"), "duz://localhost/index.html");
  EXPECT_TRUE(program.wait_stderr("refused to open http://127.0.0.1:45678/elsewhere"));
  // The frame of another origin never reached the host: no call of id 999 was answered, and
  // the host saw no message from it.
  EXPECT_EQ(program.stderr_text().find("ignored a message"), std::string::npos);

  // Signing in revealed the pill, which its page had sized and reported ready.
  auto ready = program.wait_event("fixture:pill-ready");
  ASSERT_TRUE(ready);
  auto pill_xid = program.xid("main");
  ASSERT_TRUE(pill_xid);
  std::optional<XWindowInfo> pill;
  ASSERT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->viewable && pill->width == 240 && pill->height == 60 && pill->x == 840 && pill->y == 900;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1) << " " << (pill ? pill->width : -1) << "x"
      << (pill ? pill->height : -1);
  // Its page heard of the new size, in physical pixels.
  EXPECT_TRUE(program.wait_record([](const Json& r) {
    return r.value("event", "") == "window:resized" && r["to"] == "main" && r["payload"] == Json{{"width", 240}, {"height", 60}};
  }));
  // The capsule's colour at its middle, the desktop behind its transparent corner.
  EXPECT_TRUE(wait_painted(pill->x + 60, pill->y + 30, "#1f2430")) << pixel_at(pill->x + 60, pill->y + 30);
  EXPECT_NE(pixel_at(pill->x + 1, pill->y + 1), "#1f2430");
  screenshot("pill", XWindowInfo{pill->x - 20, pill->y - 20, pill->width + 40, pill->height + 40, true, true});

  // Closing the dashboard hides it; the window and its page stay.
  auto closed = program.wait_event("fixture:closed");
  ASSERT_TRUE(closed) << program.stderr_text();
  EXPECT_EQ(closed->at("payload"), false);
  auto dashboard_xid = program.xid("dashboard");
  ASSERT_TRUE(dashboard_xid);
  EXPECT_TRUE(eventually([&] {
    auto d = x_window_info(*dashboard_xid);
    return d && !d->viewable;
  }));
  screenshot("fixture-after-close");

  // Dragging the pill: the window manager does not move an override-redirect window, the
  // host follows the pointer itself.
  int cx = pill->x + 120, cy = pill->y + 30;
  run_command("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1");
  ASSERT_TRUE(program.wait_event("fixture:drag-started")) << program.stderr_text();
  run_command("xdotool mousemove " + std::to_string(cx + 60) + " " + std::to_string(cy - 40) + " sleep 0.2 mousemove " +
              std::to_string(cx + 100) + " " + std::to_string(cy - 50) + " sleep 0.2 mouseup 1");
  EXPECT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->x == 940 && pill->y == 850;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1);
  EXPECT_EQ(program.stop(), 0);
}

TEST(GtkHost, SecondStartHandsItsLinkToTheRunningInstanceAndExits) {
  auto folder = test_folder("second");
  Program first(folder, fixture_pages());
  ASSERT_TRUE(first.wait_page_load("dashboard")) << first.stderr_text();

  const std::string link = "velmora-voice://auth/callback?code=abc123";
  auto second_folder = folder / "second";
  std::filesystem::create_directories(second_folder);
  ProgramOptions options = fixture_pages();
  options.args = {link};
  // The same instance socket as the first one.
  options.env["DUZIVUROVERI_TEST_INSTANCE_SOCKET"] = (folder / "instance" / "instance.sock").string();
  Program second(second_folder, options);
  EXPECT_EQ(second.wait_exit(), 0);

  // Once from the deep-link service, once from the program's own hand-over.
  ASSERT_TRUE(eventually([&] { return first.events("deep-link://new-url").size() >= 2; }));
  for (const auto& e : first.events("deep-link://new-url")) EXPECT_EQ(e["payload"], Json::array({link}));
  EXPECT_TRUE(second.records().empty());  // the second process opened no window

  // A link whose scheme is in capitals is only the deep-link service's.
  ProgramOptions upper = options;
  upper.args = {"VELMORA-VOICE://auth/callback?code=x"};
  auto third_folder = folder / "third";
  std::filesystem::create_directories(third_folder);
  Program third(third_folder, upper);
  EXPECT_EQ(third.wait_exit(), 0);
  ASSERT_TRUE(first.wait_record([](const Json& r) {
    return r.value("host", "") == "second_instance" && r["argv"].size() == 2 &&
           r["argv"][1] == "VELMORA-VOICE://auth/callback?code=x";
  }));
  ASSERT_TRUE(eventually([&] { return first.events("deep-link://new-url").size() >= 3; }));
  EXPECT_EQ(first.events("deep-link://new-url").size(), 3u);

  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace duz::e2e
