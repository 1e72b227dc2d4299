// The pill on the desktop with its real pages, signed in through a stored account token: its
// first frame around the declared window's centre, its clickable regions, the dock that opens
// on a resting pointer, a right-click that opens nothing, and a session from its microphone
// button on a silent microphone, to the card that asks whether it is muted and back.
#include <gtest/gtest.h>

#include "e2e_program.hpp"
#include "fakes/peers/managed_service.hpp"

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

TEST(PillPages, FirstFrameRegionsDockAndRightClick) {
  ASSERT_TRUE(store_account_token("e2e-account-token"));
  // The managed service under its real name on loopback: it accepts the stored token.
  fakes::FakeManagedService service({.keep_alive = true, .tls_self_signed = false, .tls_trusted = true});
  service.set_me(fakes::Reply::json(200, R"({"subscription":{"tier":"free","status":"active"}})"));
  ProgramOptions options;
  options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "api.velmora.app:443:127.0.0.1:" + std::to_string(service.peer().port());
  options.env["DUZIVUROVERI_TEST_CA_FILE"] = fakes::trusted_test_ca_file();
  Program program(test_folder("pill"), options);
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
  EXPECT_TRUE(wait_drawn(*pill)) << "the pill drew nothing";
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
  screenshot("pill-dock", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // A right-click on the dock opens no menu window.
  std::string before = visible_windows();
  run_command("xdotool click 3");
  EXPECT_FALSE(eventually([&] { return visible_windows() != before; }, 1s)) << visible_windows();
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
  EXPECT_TRUE(wait_drawn(XWindowInfo{x, y, w, h, true, true}));
  screenshot("pill-mic-muted", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // "Fechar" sits 16 px from the card's top and 18 px from its right edge (the card fills the
  // frame less its 4 px margin and 1 px border); the handle comes back at the idle frame.
  int close_x = x + w - 4 - 1 - 18 - 12, close_y = y + 4 + 1 + 16 + 12;
  run_command("xdotool mousemove " + std::to_string(close_x) + " " + std::to_string(close_y) + " click 1");
  ASSERT_TRUE(settle_on([&](const Json& f) { return f["width"] == frame["width"] && f["height"] == frame["height"]; }))
      << json::dump(last_frame());
  EXPECT_TRUE(eventually([&] { return regions_now() == handle; })) << json::dump(regions_now());
  screenshot("pill-after-close", XWindowInfo{kCentreX - 120, kCentreY - 90, 240, 180, true, true});
  // The sign-in gate stayed open: the service was asked with the stored token and accepted it.
  for (const auto& r : service.requests_to(fakes::kManagedMePath)) {
    EXPECT_EQ(r.header("Authorization"), "Bearer e2e-account-token");
  }

  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace duz::e2e
