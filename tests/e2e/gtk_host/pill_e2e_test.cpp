// The pill on the desktop with its real pages, signed in through a stored account token: its
// first frame around the declared window's centre, its clickable regions, the dock that opens
// on a resting pointer, a right-click that opens nothing, and a session from its microphone
// button on a silent microphone, to the card that asks whether it is muted and back; then the
// dock dragged by its background and the handle clicked where the pill now rests. On other
// screens (OnTheScreen): the first frame inside the screen, and without a compositing manager
// nothing drawn outside the painted rectangles.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e_program.hpp"
#include "fakes/peers/managed_service.hpp"
#include "screen_frames.hpp"

namespace duz::e2e {
namespace {

// The declared pill window (832, 885, 200 × 134) is centred here.
constexpr int kCentreX = 932;
constexpr int kCentreY = 952;

bool is_call(const Json& r, const std::string& command) {
  return r.value("host", "") == "invoke" && r.value("command", "") == command;
}

// Visible top-level windows as the X server lists them.
std::string visible_windows() { return run_command("xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | sort"); }

// The managed service under its real name on loopback: it accepts the stored token, so the
// program starts signed in.
struct SignedIn {
  SignedIn() {
    EXPECT_TRUE(store_account_token("e2e-account-token"));
    service.set_me(fakes::Reply::json(200, R"({"subscription":{"tier":"free","status":"active"}})"));
    options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "api.velmora.app:443:127.0.0.1:" + std::to_string(service.peer().port());
    options.env["DUZIVUROVERI_TEST_CA_FILE"] = fakes::trusted_test_ca_file();
  }
  fakes::FakeManagedService service{{.keep_alive = true, .tls_self_signed = false, .tls_trusted = true}};
  ProgramOptions options;
};

// Drags with the primary button from (x, y) by (dx, dy), in steps as a hand would.
void drag(int x, int y, int dx, int dy) {
  run_command("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
  for (int i = 1; i <= 10; ++i) {
    run_command("xdotool mousemove " + std::to_string(x + dx * i / 10) + " " + std::to_string(y + dy * i / 10));
  }
  run_command("xdotool mouseup 1");
}

TEST(PillPages, FirstFrameRegionsDockAndRightClick) {
  SignedIn account;
  auto& service = account.service;
  Program program(test_folder("pill"), account.options);
  auto pill_xid = program.xid("main");
  ASSERT_TRUE(pill_xid) << program.stderr_text();

  // The page sized its window, then reported it ready; the host logged each call.
  auto ready = program.wait_record([](const Json& r) { return is_call(r, "pill_ready"); });
  ASSERT_TRUE(ready) << program.stderr_text();
  EXPECT_EQ(ready->at("label"), "main");
  EXPECT_EQ(ready->at("args"), Json::object());
  auto frames = program.calls("set_pill_frame");
  ASSERT_FALSE(frames.empty());
  const Json frame = frames.back()["args"];
  int w = frame["width"].get<int>(), h = frame["height"].get<int>();
  int x = frame["x"].get<int>(), y = frame["y"].get<int>();
  EXPECT_LE(std::abs(x + w / 2.0 - kCentreX), 1.0) << json::dump(frame);
  EXPECT_LE(std::abs(y + h / 2.0 - kCentreY), 1.0) << json::dump(frame);
  // Other commands are logged without their arguments.
  auto config_reads = program.calls("get_config");
  ASSERT_FALSE(config_reads.empty());
  EXPECT_FALSE(config_reads.front().contains("args"));

  std::optional<XWindowInfo> pill;
  ASSERT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->viewable && pill->x == x && pill->y == y && pill->width == w && pill->height == h;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1) << " " << (pill ? pill->width : -1) << "x"
      << (pill ? pill->height : -1) << " viewable " << (pill && pill->viewable);

  auto regions_now = [&] { return program.calls("set_pill_hit_regions").back()["args"]["regions"]; };
  // `slack`: a surface at the stage's edge reaches past the frame by its halo (6 px less the
  // frame's 4 px margin).
  auto inside = [&](const Json& regions, double slack = 0) {
    for (const auto& r : regions) {
      double rx = r["x"].get<double>(), ry = r["y"].get<double>();
      if (rx < -slack || ry < -slack || rx + r["width"].get<double>() > w + slack ||
          ry + r["height"].get<double>() > h + slack) {
        return false;
      }
    }
    return !regions.empty();
  };
  ASSERT_TRUE(eventually([&] { return inside(regions_now()); })) << json::dump(regions_now());
  // The handle rests at the centre; its region is the only one.
  Json handle = regions_now();
  ASSERT_EQ(handle.size(), 1u) << json::dump(handle);
  // The window's area also covers what lies behind it: the handle's centre must show the
  // handle, not what the pixel beside the window shows.
  {
    const double hx = handle[0]["x"].get<double>() + handle[0]["width"].get<double>() / 2;
    const double hy = handle[0]["y"].get<double>() + handle[0]["height"].get<double>() / 2;
    EXPECT_TRUE(wait_painted_over(x + static_cast<int>(hx), y + static_cast<int>(hy), x - 2, y + static_cast<int>(hy)))
        << "the pill drew no handle: " << pixel_at(x + static_cast<int>(hx), y + static_cast<int>(hy));
  }
  EXPECT_TRUE(wait_still(XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true}));
  screenshot("pill-idle", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // A pointer resting on the handle opens the dock, which claims its own, wider region; the
  // window keeps its frame.
  std::size_t frame_count = frames.size();
  // The pointer may already rest where the handle is (the screen's centre); come from outside
  // so the page sees it enter.
  run_command("xdotool mousemove 10 10");
  run_command("xdotool mousemove " + std::to_string(kCentreX) + " " + std::to_string(kCentreY));
  ASSERT_TRUE(eventually(
      [&] {
        Json now = regions_now();
        return now.size() == 1 && now[0]["width"].get<double>() > handle[0]["width"].get<double>() + 40;
      },
      3s))
      << json::dump(regions_now());
  EXPECT_TRUE(inside(regions_now(), 2)) << json::dump(regions_now());
  EXPECT_EQ(program.calls("set_pill_frame").size(), frame_count);
  // The cross-fade has ended once the microphone button, beside its icon, is opaque black.
  EXPECT_TRUE(wait_painted(kCentreX + 14, kCentreY, "#000000")) << pixel_at(kCentreX + 14, kCentreY);
  EXPECT_TRUE(wait_still(XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true}));
  screenshot("pill-dock", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // A right-click on the dock opens no menu window.
  std::string before = visible_windows();
  run_command("xdotool click 3");
  EXPECT_FALSE(eventually([&] { return visible_windows() != before; }, 1s)) << visible_windows();
  EXPECT_TRUE(wait_still(XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true}));
  screenshot("pill-right-click", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // The dock's centre is its microphone: a click starts a session, the core reports the
  // capture open, and the window takes the listening capsule's frame and region.
  run_command("xdotool click 1");
  ASSERT_TRUE(program.wait_record([](const Json& r) { return is_call(r, "start_auto_dictation"); }, 5s));
  ASSERT_TRUE(program.wait_record([](const Json& r) {
    return r.value("event", "") == "recording:state" && r["payload"] == Json{{"recording", true}, {"trigger", "mic"}};
  })) << program.stderr_text();
  auto last_frame = [&] { return program.calls("set_pill_frame").back()["args"]; };
  auto settle_on = [&](const std::function<bool(const Json&)>& wanted) {
    return wait_pill_frame(program, *pill_xid, wanted).has_value();
  };
  // The capsule is 32 px high: its frame is lower than the idle stage's.
  ASSERT_TRUE(settle_on([&](const Json& f) { return f["height"].get<int>() < h; })) << json::dump(last_frame());
  Json capsule = last_frame();
  w = capsule["width"].get<int>(), h = capsule["height"].get<int>();
  x = capsule["x"].get<int>(), y = capsule["y"].get<int>();
  // Later frames keep the centre only as far as the host reports a resize it has not applied
  // yet; the first frame alone is checked for it.
  EXPECT_TRUE(eventually([&] { return regions_now().size() == 1 && inside(regions_now(), 2); })) << json::dump(regions_now());
  EXPECT_TRUE(wait_painted(x + w / 2, y + h / 2 - 10, "#000000")) << pixel_at(x + w / 2, y + h / 2 - 10);
  screenshot("pill-listening", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // The virtual microphone stays silent: the session ends by itself and the card that asks
  // whether the microphone is muted grows the frame.
  auto issue = program.wait_event("dictation:mic-issue", 40s);
  ASSERT_TRUE(issue) << program.stderr_text();
  EXPECT_EQ(issue->at("payload").at("reason"), "no-speech");
  ASSERT_TRUE(settle_on([&](const Json& f) { return f["width"].get<int>() > 360; })) << json::dump(last_frame());
  Json card = last_frame();
  w = card["width"].get<int>(), h = card["height"].get<int>();
  x = card["x"].get<int>(), y = card["y"].get<int>();
  EXPECT_TRUE(eventually([&] { return regions_now().size() == 1 && inside(regions_now(), 2); })) << json::dump(regions_now());
  EXPECT_TRUE(wait_painted_over(x + w / 2, y + h / 2, x - 2, y + h / 2)) << "the card is not drawn";
  EXPECT_TRUE(wait_still(XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true}));
  screenshot("pill-mic-muted", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // "Fechar" sits 16 px from the card's top and 18 px from its right edge (the card fills the
  // frame less its 4 px margin and 1 px border); the handle comes back at the idle frame.
  int close_x = x + w - 4 - 1 - 18 - 12, close_y = y + 4 + 1 + 16 + 12;
  run_command("xdotool mousemove " + std::to_string(close_x) + " " + std::to_string(close_y) + " click 1");
  ASSERT_TRUE(settle_on([&](const Json& f) { return f["width"] == frame["width"] && f["height"] == frame["height"]; }))
      << json::dump(last_frame());
  EXPECT_TRUE(eventually([&] { return regions_now() == handle; })) << json::dump(regions_now());
  EXPECT_TRUE(wait_still(XWindowInfo{kCentreX - 120, kCentreY - 90, 240, 180, true, true}));
  screenshot("pill-after-close", XWindowInfo{kCentreX - 120, kCentreY - 90, 240, 180, true, true});
  // Dragged by the dock's own background (its left padding), the pill follows the pointer; the
  // handle, where the pill now rests, still opens the dashboard.
  run_command("xdotool mousemove 10 10");
  run_command("xdotool mousemove " + std::to_string(kCentreX) + " " + std::to_string(kCentreY));
  ASSERT_TRUE(eventually(
      [&] { return regions_now().size() == 1 && regions_now()[0]["width"].get<double>() > handle[0]["width"].get<double>() + 40; },
      3s))
      << json::dump(regions_now());
  const Json dock = regions_now()[0];
  const auto before_drag = x_window_info(*pill_xid);
  ASSERT_TRUE(before_drag);
  // The region holds the dock and its 6 px halo; its padding is 24 px wide.
  const int press_x = before_drag->x + static_cast<int>(dock["x"].get<double>()) + 6 + 8;
  const int press_y = before_drag->y + static_cast<int>(dock["y"].get<double>() + dock["height"].get<double>() / 2);
  EXPECT_TRUE(wait_still(XWindowInfo{before_drag->x - 20, before_drag->y - 20, before_drag->width + 40,
                                     before_drag->height + 40, true, true}));
  screenshot("pill-before-drag", XWindowInfo{before_drag->x - 20, before_drag->y - 20, before_drag->width + 40,
                                             before_drag->height + 40, true, true});
  const int dx = -300, dy = -200;
  drag(press_x, press_y, dx, dy);
  std::optional<XWindowInfo> moved;
  EXPECT_TRUE(eventually([&] {
    moved = x_window_info(*pill_xid);
    return moved && std::abs(moved->x - (before_drag->x + dx)) <= 2 && std::abs(moved->y - (before_drag->y + dy)) <= 2;
  })) << "the pill is at " << (moved ? moved->x : -1) << "," << (moved ? moved->y : -1) << ", not near "
      << before_drag->x + dx << "," << before_drag->y + dy;
  EXPECT_TRUE(program.calls("start_auto_dictation").size() == 1) << "the press started a session";
  run_command("xdotool mousemove 10 10");
  ASSERT_TRUE(eventually([&] { return regions_now() == handle; })) << json::dump(regions_now());
  EXPECT_TRUE(wait_still(XWindowInfo{moved->x - 20, moved->y - 20, moved->width + 40, moved->height + 40, true, true}));
  screenshot("pill-after-drag", XWindowInfo{moved->x - 20, moved->y - 20, moved->width + 40, moved->height + 40, true, true});
  // A quick click, before the dock opens under the pointer (150 ms). A loaded machine may
  // hand the page the press later than that, when the opened dock's microphone takes it: that
  // session is cancelled and the click tried again.
  const std::size_t opened = program.calls("open_dashboard").size();
  bool clicked = false;
  for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
    const std::size_t sessions = program.calls("start_auto_dictation").size();
    run_command("xdotool mousemove 10 10");
    ASSERT_TRUE(eventually([&] { return regions_now() == handle; })) << json::dump(regions_now());
    run_command("xdotool mousemove " + std::to_string(moved->x + moved->width / 2) + " " +
                std::to_string(moved->y + moved->height / 2) + " click 1");
    clicked = eventually([&] { return program.calls("open_dashboard").size() > opened; }, 3s);
    if (clicked) break;
    ASSERT_GT(program.calls("start_auto_dictation").size(), sessions) << "the click on the handle was lost";
    // The listening capsule's cancel button: 5 px inside its 1 px border, 24 px wide.
    ASSERT_TRUE(eventually([&] { return regions_now().size() == 1 && regions_now()[0]["height"].get<double>() < 50; }))
        << json::dump(regions_now());
    const Json capsule_region = regions_now()[0];
    const auto at = x_window_info(*pill_xid);
    ASSERT_TRUE(at);
    run_command("xdotool mousemove " + std::to_string(at->x + static_cast<int>(capsule_region["x"].get<double>()) + 6 + 1 + 5 + 12) +
                " " + std::to_string(at->y + static_cast<int>(capsule_region["y"].get<double>() + capsule_region["height"].get<double>() / 2)) +
                " click 1");
    ASSERT_TRUE(eventually([&] { return program.calls("cancel_recording").size() > static_cast<std::size_t>(attempt); }, 5s));
  }
  EXPECT_TRUE(clicked) << "the handle did not open the dashboard";

  // The sign-in gate stayed open: the service was asked with the stored token and accepted it.
  for (const auto& r : service.requests_to(fakes::kManagedMePath)) {
    EXPECT_EQ(r.header("Authorization"), "Bearer e2e-account-token");
  }

  EXPECT_EQ(program.stop(), 0);
}


// The first frame on the screen this desktop has (DUZ_SCREEN, GDK_SCALE): inside it, kept at
// its declared place where that lies on the screen, else at the bottom centre; and without a
// compositing manager the window draws nothing beside its painted rectangles.
TEST(PillPages, OnTheScreen) {
  const Rgb desktop{0x3a, 0x6e, 0xa5};
  ASSERT_TRUE(paint_desktop(desktop));
  auto screen = screen_area();
  ASSERT_TRUE(screen);
  const char* scale_text = std::getenv("GDK_SCALE");
  const int scale = scale_text ? std::atoi(scale_text) : 1;
  SignedIn account;
  Program program(test_folder("pill-on-screen"), account.options);
  auto pill_xid = program.xid("main");
  ASSERT_TRUE(pill_xid) << program.stderr_text();
  auto frame = wait_pill_frame(program, *pill_xid, [](const Json&) { return true; });
  ASSERT_TRUE(frame) << program.stderr_text();
  std::optional<XWindowInfo> pill;
  ASSERT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->viewable;
  })) << "the pill was never shown";
  // The dashboard opened at the start covers these screens: out of the way.
  auto dashboard = program.xid("dashboard");
  ASSERT_TRUE(dashboard);
  ASSERT_TRUE(program.wait_page_load("dashboard"));
  run_command("xdotool windowminimize --sync " + std::to_string(*dashboard));
  EXPECT_TRUE(wait_drawn(*pill)) << "the pill drew nothing";
  const std::string shot_name =
      "on-screen-" + std::to_string(screen->width) + "x" + std::to_string(screen->height) + "-scale-" + std::to_string(scale);
  EXPECT_GE(pill->x, 0);
  EXPECT_GE(pill->y, 0);
  EXPECT_LE(pill->x + pill->width, screen->width);
  EXPECT_LE(pill->y + pill->height, screen->height);
  // The declared 200 × 134 window at (832, 885) sits 61 px above the bottom of a 1080-line
  // screen; off the screen, the first frame keeps that margin at the bottom centre.
  const int logical_w = screen->width / scale, logical_h = screen->height / scale;
  const bool declared_fits = 832 + 200 <= logical_w && 885 + 134 <= logical_h;
  const double centre_x = declared_fits ? 932 : logical_w / 2.0;
  const double centre_y = declared_fits ? 952 : logical_h - 61 - 67;
  EXPECT_NEAR(pill->x + pill->width / 2.0, centre_x * scale, 1.0 * scale);
  EXPECT_NEAR(pill->y + pill->height / 2.0, centre_y * scale, 1.0 * scale);

  if (compositing_manager_runs()) {  // it draws the transparent parts as they are
    screenshot(shot_name);
    return;
  }
  // Without a compositing manager: the handle's rectangle is the only part of the window drawn.
  Json regions;
  ASSERT_TRUE(eventually([&] {
    auto calls = program.calls("set_pill_hit_regions");
    if (calls.empty()) return false;
    regions = calls.back()["args"]["regions"];
    return regions.size() == 1;
  }));
  const Area area{pill->x, pill->y, pill->width, pill->height};
  auto inside = [&](int x, int y) {
    for (const auto& r : regions) {
      if (x >= r["x"].get<double>() && x < r["x"].get<double>() + r["width"].get<double>() && y >= r["y"].get<double>() &&
          y < r["y"].get<double>() + r["height"].get<double>()) {
        return true;
      }
    }
    return false;
  };
  int foreign = 0;
  EXPECT_TRUE(eventually([&] {
    auto shot = grab(area);
    if (!shot) return false;
    foreign = 0;
    for (int y = 0; y < area.height; ++y) {
      for (int x = 0; x < area.width; ++x) {
        if (!inside(x, y) && !(shot->at(x, y) == desktop)) ++foreign;
      }
    }
    return foreign == 0;
  }, 10s)) << foreign << " pixels beside the painted rectangles are not the desktop's";
  // And the handle is drawn inside its rectangle: its light border shows.
  const Json& r = regions[0];
  const Area rect{pill->x + static_cast<int>(r["x"].get<double>()), pill->y + static_cast<int>(r["y"].get<double>()),
                  static_cast<int>(r["width"].get<double>()), static_cast<int>(r["height"].get<double>())};
  EXPECT_TRUE(eventually([&] {
    auto shot = grab(rect);
    if (!shot) return false;
    for (const auto& c : shot->pixels) {
      if (c.r > 100 && c.g > 100 && c.b > 100) return true;
    }
    return false;
  })) << "the handle is not drawn";
  screenshot(shot_name);
}

}  // namespace
}  // namespace duz::e2e
