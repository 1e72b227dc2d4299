// Desktop input and delivery figures on a private X server (see CMakeLists.txt for the run):
//   grab freeze: an XTest key press sent as our own (the hook answers ReplayKeyboard) until the
//     focused window receives it, through a hook's synchronous grab (Super with Ctrl held: the
//     Ctrl+Win hook; Z with Alt and Shift held: the Alt+Shift+Z hook, which reads the key states
//     while the keyboard waits) and, in alternate rounds under the same load, the same key with
//     a modifier less, which no grab takes; the difference is what the grab costs a keystroke;
//   text ready -> chord: inject_text into a focused window, staging included;
//   entry probe: probe_text_target with an entry of the GTK fixture focused (the AT-SPI
//     protocol over the probe's own D-Bus connection), and its window and accessibility halves;
//   stage + restore: a previous text of 1 KiB and of 1 MiB owned by another client.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/injection.hpp"
#include "desktop/keyboard_hooks.hpp"
#include "desktop/linux/atspi_probe.hpp"
#include "desktop/linux/keyboard_hook_threads.hpp"
#include "desktop/linux/x11_clipboard.hpp"
#include "desktop/linux/x11_injection.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "desktop/linux/x11_windows.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

using namespace duz;
using namespace duz::desktop;
using Clock_ = std::chrono::steady_clock;

namespace {

double ms(Clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  std::printf("%-34s n=%-4zu p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms\n", name, v.size(), at(0.5), at(0.99), v.back());
}

// A focused window of our own that reports its key presses.
struct Sink {
  x11::Connection& c;
  ::Window w;
  explicit Sink(x11::Connection& conn) : c(conn) {
    w = XCreateSimpleWindow(c.display(), c.root(), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("sink"), const_cast<char*>("BenchSink")};
    XSetClassHint(c.display(), w, &hint);
    XSelectInput(c.display(), w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(c.display(), w);
    XEvent e;
    do XNextEvent(c.display(), &e);
    while (e.type != MapNotify);
    XSetInputFocus(c.display(), w, RevertToParent, CurrentTime);
    XSync(c.display(), False);
  }
  // Holds `held` (typed), sends our own press of `key` and waits for it to arrive here.
  double replay_latency(const std::vector<KeyCode>& held, KeyCode key) {
    ::Display* d = c.display();
    for (KeyCode h : held) XTestFakeKeyEvent(d, h, True, CurrentTime);
    XSync(d, False);
    injected_key_ledger().record(key, true, system_clock()->now());
    auto t0 = Clock_::now();
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XFlush(d);
    XEvent e;
    for (;;) {
      XNextEvent(d, &e);
      if (e.type == KeyPress && e.xkey.keycode == key) break;
    }
    double latency = ms(Clock_::now() - t0);
    injected_key_ledger().record(key, false, system_clock()->now());
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    for (auto h = held.rbegin(); h != held.rend(); ++h) XTestFakeKeyEvent(d, *h, False, CurrentTime);
    XSync(d, False);
    while (XPending(d)) XNextEvent(d, &e);
    return latency;
  }
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

}  // namespace

int main() {
  auto conn = x11::Connection::open();
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  auto& c = **conn;
  auto codes = x11::key_codes(c);
  constexpr int kRounds = 500;

  // ---- grab freeze ---------------------------------------------------------------------
  {
    Sink sink(c);
    std::atomic<int> ready{0};
    for (auto kind : {x11::HookKind::CtrlWin, x11::HookKind::PasteLast}) {
      std::thread([kind, &ready] {
        x11::run_keyboard_hook(kind, [](bool) {}, system_clock(), [&](bool) { ready++; });
      }).detach();
    }
    while (ready.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct Pair {
      const char* grabbed;
      const char* free;
      std::vector<KeyCode> held, held_free;
      KeyCode key;
    };
    const Pair pairs[] = {
        {"Ctrl+Win hook: Super, Ctrl held", "Super alone (no grab)", {codes.left_ctrl}, {}, codes.left_win},
        {"Alt+Shift+Z hook: Z, Alt+Shift held", "Z, Shift held (no grab)", {codes.left_alt, codes.left_shift},
         {codes.left_shift}, codes.z},
    };
    for (const auto& p : pairs) {
      std::vector<double> grabbed, free;
      for (int i = 0; i < kRounds; ++i) {
        grabbed.push_back(sink.replay_latency(p.held, p.key));
        free.push_back(sink.replay_latency(p.held_free, p.key));
      }
      report(p.grabbed, grabbed);
      report(p.free, free);
      std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms\n", "  grab freeze (difference)",
                  quantile(grabbed, 0.5) - quantile(free, 0.5), quantile(grabbed, 0.99) - quantile(free, 0.99));
    }
  }

  // ---- text ready -> chord -------------------------------------------------------------
  auto clipboard = *x11::X11Clipboard::start(system_clock());
  auto stager = std::make_shared<ClipboardStager>(clipboard, system_clock());
  auto focus = std::make_shared<x11::AtspiFocusPlatform>(system_clock());
  x11::X11Injection injection(stager, focus, system_clock());
  {
    Sink sink(c);
    std::vector<double> v;
    for (int i = 0; i < 50; ++i) {
      auto t0 = Clock_::now();
      auto outcome = inject_text(injection, "texto ditado " + std::to_string(i),
                                 core::services::delivery_target::Window{static_cast<WindowHandle>(sink.w)});
      v.push_back(ms(Clock_::now() - t0));
      if (outcome.kind != InjectOutcome::Kind::Delivered) std::fprintf(stderr, "not delivered: %s\n", outcome.message.c_str());
      XEvent e;
      while (XPending(c.display())) XNextEvent(c.display(), &e);
    }
    report("text ready -> chord sent", v);
  }

  // ---- stage + restore -----------------------------------------------------------------
  {
    auto other = *x11::X11Clipboard::start(system_clock());
    for (std::size_t size : {std::size_t(1024), std::size_t(1) << 20}) {
      std::string previous(size, 'a');
      std::vector<double> stage, restore;
      for (int i = 0; i < 20; ++i) {
        (void)other->write_text(previous, false, std::nullopt);
        auto t0 = Clock_::now();
        auto staged = stager->stage("transcript");
        stage.push_back(ms(Clock_::now() - t0));
        t0 = Clock_::now();
        auto read = clipboard->read_text();
        (void)clipboard->write_text(staged->previous.text, false, read ? read->stamp : std::nullopt);
        restore.push_back(ms(Clock_::now() - t0));
      }
      report(size == 1024 ? "stage, 1 KiB previous (20 ms settle)" : "stage, 1 MiB previous (20 ms settle)", stage);
      report(size == 1024 ? "restore, 1 KiB previous" : "restore, 1 MiB previous", restore);
    }
  }

  // ---- entry probe ---------------------------------------------------------------------
  {
    std::string log = "/tmp/desktop-input-bench-target.log";
    std::remove(log.c_str());
    std::vector<std::string> argv{DUZ_TARGET_PATH, "--log", log};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ);
    tl::expected<TextTarget, std::string> got = tl::unexpected(std::string("no answer"));
    for (int i = 0; i < 500 && !got; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = probe_text_target(*focus, std::nullopt);
    }
    if (!got) {
      std::printf("entry probe: %s\n", got.error().c_str());
    } else {
      std::vector<double> v;
      for (int i = 0; i < 200; ++i) {
        auto t0 = Clock_::now();
        (void)probe_text_target(*focus, std::nullopt);
        v.push_back(ms(Clock_::now() - t0));
      }
      report("entry probe (AT-SPI)", v);
      // Its two halves: the window queries, and the focused node over the accessibility bus.
      std::vector<double> window_side, tree_side;
      for (int i = 0; i < 200; ++i) {
        auto t0 = Clock_::now();
        auto fg = focus->foreground_window();
        auto owner = fg ? focus->window_owner(*fg) : std::nullopt;
        auto t1 = Clock_::now();
        if (owner) (void)focus->focused_node(owner->process_id);
        window_side.push_back(ms(t1 - t0));
        tree_side.push_back(ms(Clock_::now() - t1));
      }
      report("  window queries (X)", window_side);
      report("  focused node (accessibility bus)", tree_side);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  return 0;
}
