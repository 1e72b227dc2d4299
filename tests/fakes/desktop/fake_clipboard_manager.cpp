/*
 * Plays the clipboard manager's side of the X selection protocol on a worker thread. The
 * constructor takes the manager selection and starts the thread; run() then handles one event at a
 * time and, for a save request, turns requestor itself and converts CLIPBOARD twice, first for the
 * list of formats and then for the text. Events that arrive during such a conversion are set aside
 * and handled afterwards in their order. Only the finished save is shared with other threads,
 * under the mutex; the connection belongs to the worker until it is joined.
 */
#include "fake_clipboard_manager.hpp"

#include <poll.h>

#include <chrono>
#include <deque>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace duz::desktop::fakes {

namespace {

using Steady = std::chrono::steady_clock;

// Errors on the manager's own connection (a requestor gone before its answer) are ignored;
// every other connection's go to whoever handled them before.
::Display* g_manager_display = nullptr;
XErrorHandler g_previous_handler = nullptr;
// Xlib has one error handler for the whole process, so this one must tell connections apart and
// pass on what is not its own.
int manager_error(::Display* d, XErrorEvent* e) {
  if (d == g_manager_display) return 0;
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

}  // namespace

// Holds the connection and what is served from it. It has no lock: the constructor fills it before
// the thread starts, and the destructor touches it again only after the join.
struct FakeClipboardManager::State {
  ::Display* d = nullptr;
  ::Window window = None;
  std::deque<XEvent> later;  // events that came while a conversion was awaited
  std::string kept;
  bool serving = false;

  Atom a(const char* name) const { return XInternAtom(d, name, False); }

  // Gives false on a stop or at the deadline, but an event already pending is still delivered
  // first. Polling in slices of 50 ms lets a stop be noticed without any X traffic.
  bool next(XEvent& out, Steady::time_point deadline, const std::atomic<bool>& stopping) {
    for (;;) {
      // XPending also flushes our requests and counts events Xlib has already read from the
      // socket, which poll alone would not report.
      if (XPending(d)) {
        XNextEvent(d, &out);
        return true;
      }
      if (stopping.load() || Steady::now() >= deadline) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
  }

  // Waits for the event `match` accepts; the others are kept for the main loop.
  template <typename Match>
  bool await(XEvent& out, const std::atomic<bool>& stopping, Match match) {
    // The 3 s apply to each awaited event, not to a whole transfer: an INCR owner that sends a
    // chunk every second is followed for as long as it goes on.
    auto deadline = Steady::now() + std::chrono::seconds(3);
    while (next(out, deadline, stopping)) {
      if (match(out)) return true;
      later.push_back(out);
    }
    return false;
  }

  // Reads a property of our window and deletes it in the same request. In an INCR transfer that
  // deletion is what asks the owner for the next chunk.
  std::optional<std::pair<Atom, std::string>> take_property(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    // Xlib hands out format 32 as an array of long, whatever its size: two atoms are 16 bytes
    // where long has 8, not 8 bytes.
    std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
    std::string bytes = data ? std::string(reinterpret_cast<char*>(data), count * unit) : std::string();
    if (data) XFree(data);
    return std::make_pair(type, std::move(bytes));
  }

  // One conversion of CLIPBOARD; INCR transfers are followed to their end.
  std::optional<std::pair<Atom, std::string>> convert(Atom target, Time when, const std::atomic<bool>& stopping) {
    Atom property = a("_FAKE_MANAGER_DATA");
    XConvertSelection(d, a("CLIPBOARD"), target, property, window, when);
    XFlush(d);
    XEvent e;
    if (!await(e, stopping, [&](const XEvent& x) { return x.type == SelectionNotify && x.xselection.requestor == window; })) {
      return std::nullopt;
    }
    if (e.xselection.property == None) return std::nullopt;
    auto first = take_property(property);
    // Deleting the INCR announcement, done by take_property above, has already started the
    // transfer.
    if (!first || first->first != a("INCR")) return first;
    std::pair<Atom, std::string> whole{None, {}};
    for (;;) {
      // Our own deletions raise PropertyNotify too, hence the check for a new value.
      bool chunk = await(e, stopping, [&](const XEvent& x) {
        return x.type == PropertyNotify && x.xproperty.window == window && x.xproperty.atom == property &&
               x.xproperty.state == PropertyNewValue;
      });
      if (!chunk) return std::nullopt;
      auto part = take_property(property);
      if (!part) return std::nullopt;
      // An empty chunk ends the transfer: 300000 bytes in chunks of 262144 arrive as 262144, 37856
      // and 0.
      if (part->second.empty()) return whole;
      whole.first = part->first;
      whole.second += part->second;
    }
  }

  void answer(const XSelectionRequestEvent& r, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = property;
    reply.time = r.time;
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }
};

FakeClipboardManager::FakeClipboardManager() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.d = XOpenDisplay(nullptr);
  if (!s.d) return;
  g_manager_display = s.d;
  g_previous_handler = XSetErrorHandler(manager_error);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  s.window = XCreateWindow(s.d, DefaultRootWindow(s.d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attributes);
  XSetSelectionOwner(s.d, s.a("CLIPBOARD_MANAGER"), s.window, CurrentTime);
  // XSetSelectionOwner reports no failure, so ownership is read back.
  started_ = XGetSelectionOwner(s.d, s.a("CLIPBOARD_MANAGER")) == s.window;
  XSync(s.d, False);
  if (started_) thread_ = std::thread([this] { run(); });
}

FakeClipboardManager::~FakeClipboardManager() {
  stopping_ = true;
  // The thread uses the display, so it must end before the connection is closed.
  if (thread_.joinable()) thread_.join();
  if (state_->d) {
    XSetErrorHandler(g_previous_handler);
    g_manager_display = nullptr;
    XCloseDisplay(state_->d);
  }
}

std::optional<FakeClipboardManager::Saved> FakeClipboardManager::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

void FakeClipboardManager::run() {
  State& s = *state_;
  const Atom manager = s.a("CLIPBOARD_MANAGER"), clipboard = s.a("CLIPBOARD");
  const Atom targets_atom = s.a("TARGETS"), save_targets = s.a("SAVE_TARGETS"), utf8 = s.a("UTF8_STRING");
  while (!stopping_.load()) {
    XEvent e;
    if (!s.later.empty()) {
      e = s.later.front();
      s.later.pop_front();
    } else if (!s.next(e, Steady::now() + std::chrono::milliseconds(200), stopping_)) {
      continue;
    }
    if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) s.serving = false;
    if (e.type != SelectionRequest) continue;
    const XSelectionRequestEvent r = e.xselectionrequest;
    // A requestor may leave the property as None; the target's name then serves as the property.
    Atom property = r.property == None ? r.target : r.property;
    if (r.selection == clipboard && s.serving && (r.target == utf8 || r.target == targets_atom)) {
      if (r.target == utf8) {
        XChangeProperty(s.d, r.requestor, property, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(s.kept.data()), static_cast<int>(s.kept.size()));
      } else {
        Atom offered[] = {targets_atom, utf8};
        XChangeProperty(s.d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 2);
      }
      s.answer(r, property);
      continue;
    }
    if (r.selection != manager || r.target != save_targets) {
      s.answer(r, None);
      continue;
    }
    ++save_requests_;
    Saved saved;
    saved.property_none = r.property == None;
    auto listed = s.convert(targets_atom, r.time, stopping_);
    if (!listed) {
      s.answer(r, None);
      continue;
    }
    const Atom* atoms = reinterpret_cast<const Atom*>(listed->second.data());
    bool has_utf8 = false;
    for (std::size_t i = 0; i < listed->second.size() / sizeof(Atom); ++i) {
      if (char* name = XGetAtomName(s.d, atoms[i])) {
        saved.targets.emplace_back(name);
        XFree(name);
      }
      has_utf8 = has_utf8 || atoms[i] == utf8;
    }
    auto text = has_utf8 ? s.convert(utf8, r.time, stopping_) : std::nullopt;
    // A failed save is refused and leaves the previous saved_ and kept text as they were.
    if (!text) {
      s.answer(r, None);
      continue;
    }
    saved.text = text->second;
    s.kept = text->second;
    {
      // Published before the answer goes out, so a test that has seen the answer also finds the
      // save.
      std::lock_guard lock(mutex_);
      saved_ = std::move(saved);
    }
    // The SAVE_TARGETS target is a side effect: its answer is an empty NULL property.
    XChangeProperty(s.d, r.requestor, property, s.a("NULL"), 32, PropModeReplace, nullptr, 0);
    s.answer(r, property);
    XSetSelectionOwner(s.d, clipboard, s.window, CurrentTime);
    s.serving = XGetSelectionOwner(s.d, clipboard) == s.window;
  }
}

}  // namespace duz::desktop::fakes
