// The pill's background work on a real X server (needs a display; run it under
// tests/env/run-with-services "x"): one hit-test pass, the hit-test thread's share of a core
// at its 33 ms rhythm next to a bare XQueryPointer loop, and one watchdog run with 10, 100 and
// 1000 windows stacked above the pill.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <thread>

#include "desktop/linux/x11_pill_input.hpp"
#include "desktop/linux/x11_pill_stack.hpp"
#include "desktop/pill_hit_test.hpp"
#include "desktop/pill_watchdog.hpp"
#include "util/clock.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace duz;
using namespace duz::desktop;

struct Screen {
  ::Display* d = XOpenDisplay(nullptr);
  std::vector<::Window> made;
  ~Screen() {
    if (!d) return;
    for (auto w : made) XDestroyWindow(d, w);
    XCloseDisplay(d);
  }
  ::Window window(int x, int y, int w, int h, bool override_redirect, bool keep_above = false) {
    XSetWindowAttributes a{};
    a.override_redirect = override_redirect;
    ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                 CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    if (keep_above) {
      Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
      XChangeProperty(d, win, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&above), 1);
    }
    XClassHint hint{const_cast<char*>("bench"), const_cast<char*>("Bench")};
    XSetClassHint(d, win, &hint);
    XMapRaised(d, win);
    made.push_back(win);
    return win;
  }
};

core::HitRegions& painted_regions() {
  static core::HitRegions regions;
  *regions.lock_quiet() = std::vector<HitRect>{{10, 10, 100, 40}, {200, 10, 40, 40}, {250, 10, 40, 40}};
  return regions;
}

void BM_HitTestPass(benchmark::State& state) {
  Screen screen;
  if (!screen.d) return state.SkipWithError("no X display");
  ::Window pill = screen.window(100, 100, 360, 120, true);
  XSync(screen.d, False);
  auto input = linux::make_x11_pill_input();
  core::DismissArm arm;
  arm.armed = true;
  PillHitTest loop(*input, {[] {}, [] {}});
  auto& regions = painted_regions();
  loop.pass(static_cast<WindowHandle>(pill), regions, arm);  // applies the region once
  for (auto _ : state) loop.pass(static_cast<WindowHandle>(pill), regions, arm);
}
BENCHMARK(BM_HitTestPass)->Unit(benchmark::kMicrosecond);

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The loop as the program runs it, for 3 s of wall time or more (a resting loop sees the stop
// when its rest ends): its thread's CPU time over its wall time. Argument 1: the outside-click
// report armed (a pass every 33 ms); 0: an idle pill (the loop rests between watchdog passes).
void BM_HitTestThreadShare(benchmark::State& state) {
  Screen screen;
  if (!screen.d) return state.SkipWithError("no X display");
  ::Window pill = screen.window(100, 100, 360, 120, true);
  XSync(screen.d, False);
  double share = 0;
  for (auto _ : state) {
    WorkerStopFlag stop;
    double cpu = 0, wall = 0;
    std::thread thread([&] {
      auto input = linux::make_x11_pill_input();
      core::DismissArm arm;
      arm.armed = state.range(0) != 0;
      PillHitTest loop(*input, {[] {}, [] {}});
      double start = thread_cpu_seconds();
      auto started = std::chrono::steady_clock::now();
      pill_hit_test_loop(loop, [&] { return std::optional<WindowHandle>(pill); }, painted_regions(), arm,
                         *system_clock(), stop);
      cpu = thread_cpu_seconds() - start;
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop.stop();
    thread.join();
    share = cpu / wall * 100.0;
  }
  state.counters["core_percent"] = share;
}
BENCHMARK(BM_HitTestThreadShare)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: nothing but one XQueryPointer every 33 ms.
void BM_BareQueryPointerShare(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    double cpu = 0;
    std::thread thread([&] {
      ::Display* d = XOpenDisplay(nullptr);
      if (!d) return;
      double start = thread_cpu_seconds();
      while (!stop) {
        std::this_thread::sleep_for(kHitTestPeriod);
        ::Window r, c;
        int rx, ry, wx, wy;
        unsigned m;
        XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &m);
      }
      cpu = thread_cpu_seconds() - start;
      XCloseDisplay(d);
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    thread.join();
    share = cpu / 3.0 * 100.0;
  }
  state.counters["core_percent"] = share;
}
BENCHMARK(BM_BareQueryPointerShare)->Iterations(1)->Unit(benchmark::kMillisecond);

// N keep-above windows overlap the pill from above: none covers it, so every one is examined
// through all of the walk's stages.
void BM_WatchdogRun(benchmark::State& state) {
  Screen screen;
  if (!screen.d) return state.SkipWithError("no X display");
  ::Window pill = screen.window(100, 100, 360, 120, true);
  for (int i = 0; i < state.range(0); ++i) screen.window(120 + i % 200, 110, 100, 60, false, true);
  XSync(screen.d, False);
  auto stack = linux::make_x11_pill_stack();
  PillWatchdog watchdog(*stack);
  if (stack->covering_window(static_cast<WindowHandle>(pill))) return state.SkipWithError("the pill is covered");
  for (auto _ : state) watchdog.run(static_cast<WindowHandle>(pill), core::services::PillEvent::Tick);
}
BENCHMARK(BM_WatchdogRun)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
