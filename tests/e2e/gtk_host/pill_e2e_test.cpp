// The pill on the desktop with its real pages, signed in through a stored account token: its
// first frame around the declared window's centre, its clickable regions, the dock that opens
// on a resting pointer, and a right-click that opens nothing.
#include <gtest/gtest.h>

#include "e2e_program.hpp"

namespace duz::e2e {
namespace {

// The declared pill window (832, 885, 200 × 134) is centred here.
constexpr int kCentreX = 932;
constexpr int kCentreY = 952;

bool is_call(const Json& r, const std::string& command) {
  return r.value("host", "") == "invoke" && r.value("command", "") == command;
}

std::vector<Json> calls(const Program& program, const std::string& command) {
  std::vector<Json> out;
  for (const auto& r : program.records()) {
    if (is_call(r, command)) out.push_back(r);
  }
  return out;
}

// Visible top-level windows as the X server lists them.
std::string visible_windows() { return run_command("xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | sort"); }

void store_account_token() {
  std::string out = run_command(
      "printf 'e2e-account-token' | secret-tool store --label='DuzivurOveri account' "
      "xdg:schema app.velmora.duzivuroveri.Credential service velmora user velmora-voice-desktop-token 2>&1; echo rc=$?");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(PillPages, FirstFrameRegionsDockAndRightClick) {
  store_account_token();
  Program program(test_folder("pill"), {});
  auto pill_xid = program.xid("main");
  ASSERT_TRUE(pill_xid) << program.stderr_text();

  // The page sized its window, then reported it ready; the host logged each call.
  auto ready = program.wait_record([](const Json& r) { return is_call(r, "pill_ready"); });
  ASSERT_TRUE(ready) << program.stderr_text();
  EXPECT_EQ(ready->at("label"), "main");
  EXPECT_EQ(ready->at("args"), Json::object());
  auto frames = calls(program, "set_pill_frame");
  ASSERT_FALSE(frames.empty());
  const auto& frame = frames.back()["args"];
  int w = frame["width"].get<int>(), h = frame["height"].get<int>();
  int x = frame["x"].get<int>(), y = frame["y"].get<int>();
  EXPECT_LE(std::abs(x + w / 2.0 - kCentreX), 1.0) << json::dump(frame);
  EXPECT_LE(std::abs(y + h / 2.0 - kCentreY), 1.0) << json::dump(frame);
  // Other commands are logged without their arguments.
  auto config_reads = calls(program, "get_config");
  ASSERT_FALSE(config_reads.empty());
  EXPECT_FALSE(config_reads.front().contains("args"));

  std::optional<XWindowInfo> pill;
  ASSERT_TRUE(eventually([&] {
    pill = x_window_info(*pill_xid);
    return pill && pill->viewable && pill->x == x && pill->y == y && pill->width == w && pill->height == h;
  })) << "pill at " << (pill ? pill->x : -1) << "," << (pill ? pill->y : -1) << " " << (pill ? pill->width : -1) << "x"
      << (pill ? pill->height : -1) << " viewable " << (pill && pill->viewable);

  auto regions_now = [&] { return calls(program, "set_pill_hit_regions").back()["args"]["regions"]; };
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
  run_command("xdotool mousemove " + std::to_string(kCentreX) + " " + std::to_string(kCentreY));
  ASSERT_TRUE(eventually(
      [&] {
        Json now = regions_now();
        return now.size() == 1 && now[0]["width"].get<double>() > handle[0]["width"].get<double>() + 40;
      },
      3s))
      << json::dump(regions_now());
  EXPECT_TRUE(inside(regions_now(), 2)) << json::dump(regions_now());
  EXPECT_EQ(calls(program, "set_pill_frame").size(), frame_count);
  // The cross-fade has ended once the microphone button, beside its icon, is opaque black.
  EXPECT_TRUE(wait_painted(kCentreX + 14, kCentreY, "#000000")) << pixel_at(kCentreX + 14, kCentreY);
  screenshot("pill-dock", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // A right-click on the dock opens no menu window.
  std::string before = visible_windows();
  run_command("xdotool click 3");
  EXPECT_FALSE(eventually([&] { return visible_windows() != before; }, 1s)) << visible_windows();
  screenshot("pill-right-click", XWindowInfo{x - 20, y - 20, w + 40, h + 40, true, true});

  // The dock's centre is its microphone: a click asks the core for a session.
  run_command("xdotool click 1");
  EXPECT_TRUE(program.wait_record([](const Json& r) { return is_call(r, "start_auto_dictation"); }, 5s));
  EXPECT_EQ(calls(program, "set_pill_frame").size() >= frame_count, true);

  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace duz::e2e
