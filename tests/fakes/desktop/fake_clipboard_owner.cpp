// A CLIPBOARD owner on the X display of $DISPLAY that answers the way a broken or hostile client
// may, for the tests of how the program reads what the user had copied. It prints "ready" once
// it owns the selection and serves until it is killed (or, in "vanish", until it leaves).
//
//   fake_clipboard_owner forever          text by INCR that never ends (256 KiB chunks)
//   fake_clipboard_owner trickle          text by INCR, 4 KiB every 300 ms, never ending
//   fake_clipboard_owner incr BYTES       BYTES of text by INCR, properly ended
//   fake_clipboard_owner whole BYTES      BYTES of text in one property
//   fake_clipboard_owner vanish CHUNKS    text by INCR; the owner exits after CHUNKS chunks
//   fake_clipboard_owner targets-forever  its list of formats by INCR that never ends
//
// "For ever" has a bound all the same, so that a reader without one cannot take the machine
// down: a transfer stops after 256 MiB or 15 s, whichever comes first.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kTrickleChunk = 4 * 1024;
constexpr auto kTricklePause = std::chrono::milliseconds(300);
constexpr std::size_t kSafetyBytes = 256u * 1024 * 1024;
constexpr auto kSafetyTime = std::chrono::seconds(15);

int ignore_errors(Display*, XErrorEvent*) { return 0; }  // a requestor that went away

struct Transfer {
  Atom type = None;
  int format = 8;
  std::size_t sent = 0;
  std::size_t chunks = 0;
  Steady::time_point started = Steady::now();
  std::optional<Steady::time_point> due;  // trickle: when the next chunk goes
  bool done = false;
};

struct Owner {
  Display* d = nullptr;
  Window window = None;
  std::string mode;
  std::size_t bytes = 0;
  Atom clipboard = None, targets = None, utf8 = None, incr = None;
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  std::string filler = std::string(kChunk, 'x');

  bool endless() const { return mode == "forever" || mode == "trickle" || mode == "targets-forever"; }

  void reply(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent e{};
    e.type = SelectionNotify;
    e.requestor = r.requestor;
    e.selection = r.selection;
    e.target = r.target;
    e.property = property;
    e.time = r.time;
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&e));
    XFlush(d);
  }

  void start_incr(const XSelectionRequestEvent& r, Atom property, Atom type, int format, long announced) {
    XSelectInput(d, r.requestor, PropertyChangeMask);
    XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&announced), 1);
    Transfer t;
    t.type = type;
    t.format = format;
    transfers[{r.requestor, property}] = t;
  }

  void serve(const XSelectionRequestEvent& r) {
    Atom property = r.property == None ? r.target : r.property;
    if (r.selection != clipboard) return reply(r, None);
    if (r.target == targets) {
      if (mode == "targets-forever") {
        start_incr(r, property, XA_ATOM, 32, 4096);
      } else {
        Atom offered[] = {targets, utf8};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(offered), 2);
      }
      return reply(r, property);
    }
    if (r.target != utf8) return reply(r, None);
    if (mode == "whole") {
      std::size_t written = 0;
      do {
        std::size_t n = std::min(kChunk * 4, bytes - written);
        std::string piece(n, 'y');
        XChangeProperty(d, r.requestor, property, utf8, 8, written == 0 ? PropModeReplace : PropModeAppend,
                        reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
        written += n;
      } while (written < bytes);
      return reply(r, property);
    }
    long announced = mode == "incr" ? static_cast<long>(bytes) : static_cast<long>(kChunk * 4);
    start_incr(r, property, utf8, 8, announced);
    reply(r, property);
  }

  // The requestor took the last chunk: the next one (or, in trickle, a pause before it).
  void next_chunk(Window requestor, Atom property, Transfer& t) {
    if (t.done) return;
    if (mode == "vanish" && t.chunks == bytes) {
      XCloseDisplay(d);
      std::exit(0);
    }
    if (endless() && (t.sent >= kSafetyBytes || Steady::now() - t.started > kSafetyTime)) {
      t.done = true;  // stops sending, never ends the transfer
      return;
    }
    std::size_t n = mode == "trickle" ? kTrickleChunk : kChunk;
    if (mode == "incr") n = std::min(n, bytes - t.sent);
    if (t.format == 32) {
      std::vector<Atom> atoms(n / 4, utf8);
      XChangeProperty(d, requestor, property, t.type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
    } else {
      XChangeProperty(d, requestor, property, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(filler.data()), static_cast<int>(n));
    }
    XFlush(d);
    t.sent += n;
    ++t.chunks;
    if (n == 0) t.done = true;  // the zero-length chunk ends a finite transfer
  }

  void on_delete(const XPropertyEvent& p) {
    auto it = transfers.find({p.window, p.atom});
    if (it == transfers.end()) return;
    if (mode == "trickle") {
      it->second.due = Steady::now() + kTricklePause;
    } else {
      next_chunk(p.window, p.atom, it->second);
    }
  }

  int poll_timeout_ms() const {
    int timeout = -1;
    for (const auto& [key, t] : transfers) {
      if (!t.due) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.due - Steady::now()).count();
      int ms = static_cast<int>(std::max<long long>(0, left));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    return timeout;
  }

  void run() {
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == SelectionRequest) serve(e.xselectionrequest);
        if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) on_delete(e.xproperty);
      }
      for (auto& [key, t] : transfers) {
        if (t.due && Steady::now() >= *t.due) {
          t.due.reset();
          next_chunk(key.first, key.second, t);
        }
      }
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, poll_timeout_ms());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Owner o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODE [N]\n", argv[0]);
    return 2;
  }
  o.mode = argv[1];
  if (argc > 2) o.bytes = std::strtoull(argv[2], nullptr, 10);
  o.d = XOpenDisplay(nullptr);
  if (!o.d) return 1;
  XSetErrorHandler(ignore_errors);
  o.window = XCreateSimpleWindow(o.d, DefaultRootWindow(o.d), 0, 0, 1, 1, 0, 0, 0);
  o.clipboard = XInternAtom(o.d, "CLIPBOARD", False);
  o.targets = XInternAtom(o.d, "TARGETS", False);
  o.utf8 = XInternAtom(o.d, "UTF8_STRING", False);
  o.incr = XInternAtom(o.d, "INCR", False);
  XSetSelectionOwner(o.d, o.clipboard, o.window, CurrentTime);
  if (XGetSelectionOwner(o.d, o.clipboard) != o.window) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  o.run();
}
