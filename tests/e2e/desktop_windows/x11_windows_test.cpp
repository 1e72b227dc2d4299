// The pill's X11 side on a private X server (tests/env), with and without a window manager:
// the input shape the hit test sets, real clicks (xdotool) landing on the pill or on the
// window below it, the foreground window, a window raised over the pill, and the compositor
// check while a compositing manager stops and starts again. The windows are the test's own.
// GoogleTest and our headers first: Xlib's macros (None, Always, ...) would break them.
#include <gtest/gtest.h>

#include "desktop/linux/x11_foreground.hpp"
#include "desktop/linux/x11_pill_input.hpp"
#include "desktop/linux/x11_pill_stack.hpp"
#include "desktop/pill_hit_test.hpp"
#include "desktop/pill_watchdog.hpp"
#include "util/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>


// posix_spawnp takes the child's environment as an argument; handing over the test's own lets
// xcompmgr find the same DISPLAY.
extern char** environ;

namespace duz::desktop {
namespace {

using namespace std::chrono_literals;

// The predicate runs before the clock is read, so it is tried at least once and a slow one can
// overrun the limit. Under EXPECT_FALSE the call lasts the whole limit, which is how a test shows
// that nothing happens.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Blocks until the command ends. The callers drop the status, so an xdotool that fails shows up
// only in the expectation that follows.
int run(const std::string& command) { return std::system(command.c_str()); }

// One connection per test. The objects under test are not handed it, so requests buffered here
// must reach the server (XSync) before those objects are asked about them.
struct X11Fixture : ::testing::Test {
  ::Display* d = nullptr;
  ::Window root = 0;
  // Filled by make() alone; TearDown destroys these while the connection is still open.
  std::vector<::Window> windows;

  void SetUp() override {
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display";
    root = DefaultRootWindow(d);
  }
  // GoogleTest calls this even after SetUp failed: the list is then empty and `d` null, so both
  // steps do nothing.
  void TearDown() override {
    for (auto w : windows) XDestroyWindow(d, w);
    if (d) XCloseDisplay(d);
  }
  // A window manager that follows EWMH puts this property on the root window. When it is absent
  // the call leaves n at 0 and data null.
  bool has_wm() {
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n > 0;
  }
  ::Window make(int x, int y, int w, int h, bool override_redirect, const char* cls, Visual* visual = nullptr,
                int depth = CopyFromParent) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect;
    a.background_pixel = 0;
    // Without a border pixel the server refuses (BadMatch) a window whose depth differs from the
    // root's, as the 32-bit pill's can.
    a.border_pixel = 0;
    // ButtonPressMask is what lets clicked() hear a press; a window that did not select it would
    // pass the press on to its parent.
    a.event_mask = ButtonPressMask | StructureNotifyMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask;
    if (visual) {
      // A window with a visual other than its parent's needs a colormap made for that visual, or
      // its creation fails with BadMatch.
      a.colormap = XCreateColormap(d, root, visual, AllocNone);
      mask |= CWColormap;
    }
    ::Window win = XCreateWindow(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, depth, InputOutput,
                                 visual ? visual : CopyFromParent, mask, &a);
    // The second string is the class, which covering_window() is expected to give back
    // ("DuzCover"). The casts are there because Xlib's fields are not const.
    XClassHint hint{const_cast<char*>("duz-test"), const_cast<char*>(cls)};
    XSetClassHint(d, win, &hint);
    XSync(d, False);
    windows.push_back(win);
    return win;
  }
  // Raises as it maps, so the order of calls is the stacking order: map the lower window first.
  // The ASSERT leaves only this helper, not the test that called it.
  void map_and_wait(::Window w) {
    XMapRaised(d, w);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
      XWindowAttributes a{};
      XGetWindowAttributes(d, w, &a);
      // IsViewable also requires every ancestor to be mapped, so under a manager that reparents
      // this waits for the frame too.
      return a.map_state == IsViewable;
    }));
  }
  // The window that receives a button press at (x, y), from a real click.
  std::optional<::Window> clicked(int x, int y) {
    // Brings in the events already sent, so that the loop can throw them away and an earlier click
    // is not taken for this one.
    XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    std::optional<::Window> got;
    // The result is dropped on purpose: with no press within 2 s `got` stays empty and the
    // caller's comparison with a window fails.
    eventually([&] {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ButtonPress) got = e.xbutton.window;
      }
      return got.has_value();
    }, std::chrono::seconds(2));
    return got;
  }
};

// Under a manager the lower window is override-redirect as well: it is neither moved nor framed,
// so the click points stay over it.
TEST_F(X11Fixture, TheInputShapeFollowsTheRuleAndClicksGoWhereThePillIsPainted) {
  ::Window below = make(50, 50, 800, 600, has_wm(), "DuzBelow");
  map_and_wait(below);
  ::Window pill = make(100, 100, 360, 120, true, "DuzPill");
  map_and_wait(pill);
  auto input = linux::make_x11_pill_input();
  ASSERT_TRUE(input->placement(static_cast<WindowHandle>(pill)));

  // Each number rounds up by itself: 10.5 becomes 11, 0.25 becomes 1 and 50.5 becomes 51, while
  // the width of 100 stays 100 although its left edge moved.
  auto region = input_region({{10.5, 20, 100, 40}, {200, 0.25, 50.5, 30}});
  ASSERT_TRUE(input->set_input_region(static_cast<WindowHandle>(pill), region));
  // The server keeps the region in bands of its own: compare the pixels it covers.
  int count = 0, ordering = 0;
  XRectangle* got = XShapeGetRectangles(d, pill, ShapeInput, &count, &ordering);
  // Right and bottom edges are exclusive: {11, 20, 100, 40} covers x 11 to 110 and y 20 to 59.
  auto covers = [](const std::vector<InputRect>& rects, int x, int y) {
    return std::any_of(rects.begin(), rects.end(),
                       [&](const InputRect& r) { return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height; });
  };
  std::vector<InputRect> read;
  for (int i = 0; i < count; ++i) read.push_back({got[i].x, got[i].y, got[i].width, got[i].height});
  if (got) XFree(got);
  const std::vector<InputRect> expected{{11, 20, 100, 40}, {200, 1, 51, 30}};
  int wrong = 0;
  for (int x = 0; x < 360; ++x) {
    for (int y = 0; y < 120; ++y) wrong += covers(read, x, y) != covers(expected, x, y);
  }
  EXPECT_EQ(wrong, 0);

  EXPECT_EQ(clicked(100 + 50, 100 + 30), pill);   // painted
  // (150, 90) in the pill lies right of the first rectangle and below both; on the root it is
  // (250, 190), inside the lower window.
  EXPECT_EQ(clicked(100 + 150, 100 + 90), below);  // transparent part: the window below
  // An empty list passes every click; no list takes them all.
  ASSERT_TRUE(input->set_input_region(static_cast<WindowHandle>(pill), std::vector<InputRect>{}));
  EXPECT_EQ(clicked(100 + 50, 100 + 30), below);
  ASSERT_TRUE(input->set_input_region(static_cast<WindowHandle>(pill), std::nullopt));
  // The same point that went to the window below while a region was set.
  EXPECT_EQ(clicked(100 + 150, 100 + 90), pill);
}

TEST_F(X11Fixture, PlacementFollowsMapAndMoveEvents) {
  ::Window pill = make(300, 400, 100, 50, true, "DuzPill");
  auto input = linux::make_x11_pill_input();
  auto placed = input->placement(static_cast<WindowHandle>(pill));
  ASSERT_TRUE(placed);
  // A window not yet mapped still has a placement, marked invisible, rather than none.
  EXPECT_FALSE(placed->visible);
  map_and_wait(pill);
  XMoveWindow(d, pill, 320, 410);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] {
    auto p = input->placement(static_cast<WindowHandle>(pill));
    return p && p->visible && p->x == 320 && p->y == 410;
  }));
  run("xdotool mousemove 330 420");
  auto pointer = input->pointer();
  ASSERT_TRUE(pointer);
  // Root coordinates: relative to the pill at (320, 410) this would read 10.
  EXPECT_EQ(pointer->x, 330);
  EXPECT_EQ(pointer->y, 420);
  XUnmapWindow(d, pill);
  XSync(d, False);
  EXPECT_TRUE(eventually([&] { return !input->placement(static_cast<WindowHandle>(pill))->visible; }));
}

TEST_F(X11Fixture, TheForegroundIsTheActiveOrFocusedTopLevel) {
  ::Window app = make(10, 10, 200, 100, false, "DuzTyping");
  map_and_wait(app);
  if (has_wm()) {
    run("xdotool windowactivate --sync " + std::to_string(app));
  } else {
    // With no manager to ask, the focus is set directly. The server refuses it for a window that
    // is not viewable, hence the wait above.
    XSetInputFocus(d, app, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
  }
  auto source = linux::make_x11_foreground_source();
  EXPECT_TRUE(eventually([&] { return source->foreground_window() == static_cast<WindowHandle>(app); }));
  if (!has_wm()) {
    // PointerRoot names no window, so the source must answer with nothing.
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    EXPECT_FALSE(source->foreground_window());
  }
}

// With a manager that announces the foreground, the tracker's source sleeps from one change to
// the next; without one it answers after each period, as there is nothing to hear.
TEST_F(X11Fixture, TheForegroundSourceSleepsUntilTheManagerAnnouncesAChange) {
  ::Window one = make(10, 10, 200, 100, false, "DuzOne");
  map_and_wait(one);
  ::Window two = make(300, 10, 200, 100, false, "DuzTwo");
  map_and_wait(two);
  // Puts `two` in front first, so that activating `one` later is a real change.
  if (has_wm()) run("xdotool windowactivate --sync " + std::to_string(two));
  auto source = linux::make_x11_foreground_source();
  WorkerStopFlag stop;
  std::atomic<int> answers{0};
  std::atomic<bool> last{false};
  std::thread waiting([&] {
    while (!stop.is_stopped()) {
      // `last` is stored before the count goes up, so whoever sees the new count also sees the
      // result that belongs to it.
      last = source->wait_for_change(*system_clock(), kForegroundPeriod, stop);
      ++answers;
    }
  });
  // The first wait answers after its period: nothing was heard before it began to listen.
  ASSERT_TRUE(eventually([&] { return answers >= 1; }));
  if (!has_wm()) {
    EXPECT_TRUE(eventually([&] { return answers >= 4; })) << "without a manager every period is a pass";
    stop.stop();
    waiting.join();
    return;
  }
  EXPECT_FALSE(eventually([&] { return answers >= 2; }, 1s)) << "nothing moved, yet the source answered";
  run("xdotool windowactivate --sync " + std::to_string(one));
  EXPECT_TRUE(eventually([&] { return answers >= 2; }));
  EXPECT_TRUE(last);
  EXPECT_TRUE(eventually([&] { return source->foreground_window() == static_cast<WindowHandle>(one); }));
  const int before = answers;
  stop.stop();
  waiting.join();  // a stop ends the wait without any change
  // The stop ends the wait in progress, which is counted once and reports no change; the loop then
  // sees the flag and leaves.
  EXPECT_EQ(answers, before + 1);
  EXPECT_FALSE(last);
}

TEST_F(X11Fixture, AWindowRaisedOverThePillIsFoundAndEndsBelowIt) {
  if (has_wm()) GTEST_SKIP() << "a window manager keeps managed windows under the pill";
  ::Window pill = make(100, 100, 360, 120, true, "DuzPill");
  map_and_wait(pill);
  auto stack = linux::make_x11_pill_stack();
  EXPECT_FALSE(stack->covering_window(static_cast<WindowHandle>(pill)));
  ::Window edge = make(460, 100, 100, 100, false, "DuzEdge");  // touches the right edge only
  map_and_wait(edge);
  // The pill covers x 100 to 459 and this window starts at 460, so they share no pixel.
  EXPECT_FALSE(stack->covering_window(static_cast<WindowHandle>(pill)));
  // Always-on-top (override-redirect, keep-above, a dock) and hidden windows never cover it.
  ::Window other_pill = make(150, 120, 50, 50, true, "DuzTool");
  map_and_wait(other_pill);
  auto with_atom = [&](const char* property, const char* value) {
    ::Window w = make(150, 120, 50, 50, false, value);
    Atom a = XInternAtom(d, value, False);
    // The property is set before the window is mapped, so it is never viewable as an ordinary one.
    // Format 32 makes Xlib read an array of longs, which is what an Atom is.
    XChangeProperty(d, w, XInternAtom(d, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&a), 1);
    map_and_wait(w);
  };
  with_atom("_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  with_atom("_NET_WM_STATE", "_NET_WM_STATE_HIDDEN");
  with_atom("_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK");
  EXPECT_FALSE(stack->covering_window(static_cast<WindowHandle>(pill)));
  ::Window cover = make(150, 120, 400, 300, false, "DuzCover");
  map_and_wait(cover);
  // Mapped last, it lies above the pill and the exempt windows, and it is the only one reported.
  EXPECT_EQ(stack->covering_window(static_cast<WindowHandle>(pill)), "DuzCover");

  log::ScopedLogCapture logs;
  PillWatchdog watchdog(*stack);
  watchdog.run(static_cast<WindowHandle>(pill), PillEvent::Tick);
  EXPECT_TRUE(logs.contains("pill is covered by a window of class DuzCover (seen on Tick); raising it", log::Level::Warn));
  EXPECT_TRUE(eventually([&] { return !stack->covering_window(static_cast<WindowHandle>(pill)); }));
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_NE(focus, pill);  // raised without taking the focus
}

TEST_F(X11Fixture, TransparencyFollowsTheCompositingManager) {
  XVisualInfo info{};
  ASSERT_TRUE(XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info)) << "no 32-bit visual";
  ::Window pill = make(100, 100, 360, 120, true, "DuzPill", info.visual, 32);
  map_and_wait(pill);
  ::Window opaque = make(600, 100, 50, 50, true, "DuzOpaque");
  map_and_wait(opaque);
  Atom cm = XInternAtom(d, "_NET_WM_CM_S0", False);
  // A compositing manager owns this selection for screen 0 as long as it runs, so ownership serves
  // as the sign of its start and its end.
  auto owned = [&] { return XGetSelectionOwner(d, cm) != None; };
  auto stack = linux::make_x11_pill_stack();
  // The visual is judged before the manager: the test has started none yet, and still the error
  // names the visual.
  EXPECT_EQ(stack->check_transparency(static_cast<WindowHandle>(opaque)).error(), "the pill has no alpha visual");

  auto start = [&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>("xcompmgr"), nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "xcompmgr", nullptr, nullptr, argv, environ), 0);
    EXPECT_TRUE(eventually(owned));
    return pid;
  };
  // waitpid reaps the child; the server drops the selection when the child's connection closes,
  // which may be noticed a little later.
  auto stop = [&](pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return !owned(); }));
  };
  // With the selection held by another manager, start() would prove nothing and stop() would wait
  // in vain. The visual check above needs no manager and has already run.
  if (owned()) GTEST_SKIP() << "another compositing manager runs";
  log::ScopedLogCapture logs;
  // One watchdog serves all three passes: "re-applied" is logged only because it remembers the
  // refusal from the pass before.
  PillWatchdog watchdog(*stack);
  pid_t compositor = start();
  watchdog.run(static_cast<WindowHandle>(pill), PillEvent::Tick);
  EXPECT_TRUE(logs.records().empty());
  stop(compositor);
  watchdog.run(static_cast<WindowHandle>(pill), PillEvent::Tick);
  EXPECT_TRUE(logs.contains("pill transparency refused (no compositing manager owns _NET_WM_CM_S0); the compositing "
                            "manager may be restarting",
                            log::Level::Warn));
  compositor = start();
  watchdog.run(static_cast<WindowHandle>(pill), PillEvent::Tick);
  EXPECT_TRUE(logs.contains("pill transparency re-applied after a refusal", log::Level::Info));
  // Leaves no child process behind and the selection free for whatever runs next on this server.
  stop(compositor);
}

}  // namespace
}  // namespace duz::desktop
