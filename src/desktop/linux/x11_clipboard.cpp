/*
 * Owns and reads the X11 clipboard on one detached thread, which alone touches the selection state
 * once it runs. Public methods queue a closure through call and block on its future; run
 * alternates between X events and those jobs, woken by an eventfd. Writing only claims the
 * selection and keeps the text, which serve converts when other programs ask. Reading asks the
 * other owner for its formats, then for the best text format, and wait_event goes on serving
 * requests during these waits.
 */
#include "desktop/linux/x11_clipboard.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"
#include "desktop/linux/x11_display.hpp"

#include <X11/Xatom.h>

namespace duz::desktop::x11 {

namespace {
constexpr int kAnswerLimitMs = 1000;  // a silent owner: unreadable after 1 s
constexpr std::size_t kMaxTargetsBytes = 64 * 1024;  // a list of formats, not data
constexpr std::string_view kSecretHint = "x-kde-passwordManagerHint";

using Steady = std::chrono::steady_clock;

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two: 0xE9
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  for (unsigned char ch : in) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(const std::string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size();) {
    unsigned char ch = static_cast<unsigned char>(in[i]);
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
      ++i;
    } else if ((ch & 0xE0) == 0xC0 && i + 1 < in.size()) {
      // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which fits. C4 80 gives 0x100, which Latin-1 lacks, so
      // it becomes a question mark.
      unsigned cp = ((ch & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu);
      out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
      i += 2;
    } else {
      // Longer sequences, stray bytes and a lead byte cut off at the end land here. The
      // continuation bytes are skipped too, so E2 82 AC costs one question mark, not three.
      out.push_back('?');
      ++i;
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}
}  // namespace

// The thread and the queued jobs hold raw pointers to this object, so it must stay at one address
// for as long as the thread runs.
struct X11Clipboard::Owner {
  std::unique_ptr<Connection> c;
  ::Window window = None;
  int wake_fd = -1;
  std::thread thread;
  struct Queue {
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  // Shared with the calling threads. run swaps the jobs out under the lock and executes them after
  // releasing it, so a slow job does not block callers from queueing.
  RecoveringMutex<Queue> queue{"clipboard owner queue"};

  // What we own (owner thread only).
  bool owning = false;
  std::string text;
  bool secret = false;
  // Server time of the claim, handed out as TIMESTAMP.
  Time owned_since = CurrentTime;

  // Outgoing INCR transfers, by requestor and property.
  struct Transfer {
    // A copy of its own, so a later write or clear does not alter a transfer under way.
    std::string data;
    // Bytes already handed over. When it equals the size, only the closing empty chunk is left.
    std::size_t offset = 0;
    Atom type = None;
  };
  // One requestor can run several transfers through different properties; a new request for the
  // same pair replaces the old transfer.
  std::map<std::pair<::Window, Atom>, Transfer> transfers;

  Atom a(std::string_view name) { return c->atom(name); }

  // Runs `fn` on the owner thread and waits for its answer.
  template <typename R>
  R call(std::function<R()> fn) {
    // std::function needs a copyable target and packaged_task can only be moved, hence the shared
    // pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto answer = task->get_future();
    // Queued before the eventfd is written, so the woken thread finds the job.
    queue.lock(kClipboardLog, "call")->jobs.emplace_back([task] { (*task)(); });
    std::uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof(one));
    // Waits without a time limit. Called on the owner thread it would deadlock, as that thread
    // would be waiting for itself.
    return answer.get();
  }

  void run() {
    ::Display* d = c->display();
    for (;;) {
      // Xlib may have read events into its own queue during an earlier round trip. poll sees only
      // the socket, so the queue must be drained before sleeping.
      while (XPending(d)) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      std::deque<std::function<void()>> work;
      {
        auto q = queue.lock(kClipboardLog, "run");
        work.swap(q->jobs);
        if (q->stopping && work.empty()) return;
      }
      for (auto& job : work) job();
      // A job may have left events in Xlib's queue, so go round again instead of sleeping on them.
      if (!work.empty()) continue;
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        // Resets the counter; otherwise poll would return at once from then on. One read covers
        // several writes, because the jobs are swapped out together.
        std::uint64_t count = 0;
        (void)::read(wake_fd, &count, sizeof(count));
      }
    }
  }

  // ---- serving ---------------------------------------------------------------------------

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest: serve(event.xselectionrequest); break;
      case SelectionClear:
        // Another owner took over. The text is dropped, while running transfers finish from their
        // own copies.
        if (event.xselectionclear.selection == a("CLIPBOARD")) {
          owning = false;
          text.clear();
          secret = false;
        }
        break;
      case PropertyNotify:
        // A deletion is the requestor's sign that it took the last chunk. Deletions on windows
        // without a transfer find no entry and are ignored.
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty.window, event.xproperty.atom);
        break;
      default: break;
    }
  }

  std::vector<Atom> offered() {
    std::vector<Atom> targets{a("TARGETS"), a("TIMESTAMP"), a("UTF8_STRING"), a("text/plain;charset=utf-8"),
                              XA_STRING, a("SAVE_TARGETS")};
    // Listed only for a secret text, matching convert, which refuses this target otherwise.
    if (secret) targets.push_back(a(kSecretHint));
    return targets;
  }

  // Writes one target's value into `property` of `requestor`; false when refused.
  bool convert(::Window requestor, Atom target, Atom property) {
    ::Display* d = c->display();
    if (target == a("TARGETS")) {
      auto targets = offered();
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
      return true;
    }
    if (target == a("TIMESTAMP")) {
      // Xlib takes format 32 data as an array of long, even where long has 64 bits.
      long stamp = static_cast<long>(owned_since);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&stamp), 1);
      return true;
    }
    // A target with a side effect and no data: success is shown by an empty property of type NULL.
    if (target == a("SAVE_TARGETS")) {
      XChangeProperty(d, requestor, property, a("NULL"), 32, PropModeReplace, nullptr, 0);
      return true;
    }
    std::string data;
    Atom type = target;
    if (target == a("UTF8_STRING") || target == a("text/plain;charset=utf-8")) {
      data = text;
    } else if (target == XA_STRING) {
      data = utf8_to_latin1(text);
    } else if (secret && target == a(kSecretHint)) {
      data = "secret";
    } else {
      return false;
    }
    // Exactly 262144 bytes still go in one piece. Above that, only the size is written here and
    // the data waits in transfers. Property changes are selected before the INCR property is
    // written, so the deletion that starts the transfer is not missed.
    if (data.size() > kIncrThreshold) {
      // Large texts go in chunks: the requestor deletes the property to ask for the next.
      XSelectInput(d, requestor, PropertyChangeMask);
      long size = static_cast<long>(data.size());
      XChangeProperty(d, requestor, property, a("INCR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
      transfers[{requestor, property}] = Transfer{std::move(data), 0, type};
      return true;
    }
    XChangeProperty(d, requestor, property, type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    return true;
  }

  // Refused requests get an answer as well: a notify whose property is None. Without it the
  // requestor would wait for its own timeout.
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients leave the property None; by convention the target's atom then names it.
    Atom property = request.property == None ? request.target : request.property;
    if (owning && request.selection == a("CLIPBOARD")) {
      ErrorTrap trap(*c);  // a requestor that went away must not take us down
      if (convert(request.requestor, request.target, property)) reply.property = property;
      // Waits for errors from the writes above while the trap can still catch them.
      trap.sync();
    }
    // Sent after the property is written, since the requestor reads it on this event. It lies
    // outside the trap, but trap_error ignores untrapped errors on our own connections.
    XSendEvent(c->display(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(c->display());
  }

  void continue_transfer(::Window requestor, Atom property) {
    auto it = transfers.find({requestor, property});
    if (it == transfers.end()) return;
    auto& t = it->second;
    // 600 KiB goes as 262144, 262144 and 90112 bytes, then as a chunk of 0, which tells the
    // requestor that the transfer is complete.
    std::size_t chunk = std::min(kIncrThreshold, t.data.size() - t.offset);
    ErrorTrap trap(*c);
    XChangeProperty(c->display(), requestor, property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.offset), static_cast<int>(chunk));
    t.offset += chunk;
    bool failed = trap.sync() != 0;
    // Either the closing empty chunk was written or the requestor's window failed. In the second
    // case the window is left alone.
    if (chunk == 0 || failed) {
      transfers.erase(it);
      if (!failed) XSelectInput(c->display(), requestor, NoEventMask);
    }
    XFlush(c->display());
  }

  // ---- reading another owner -------------------------------------------------------------

  // Waits for one event matching `pred`, serving everything else meanwhile.
  bool wait_event(XEvent& out, Steady::time_point deadline, const std::function<bool(const XEvent&)>& pred) {
    ::Display* d = c->display();
    for (;;) {
      while (XPending(d)) {
        XNextEvent(d, &out);
        if (pred(out)) return true;
        // This can end our ownership or advance a transfer, so owning and text may differ after a
        // wait.
        handle(out);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      // Checked only once the queue is drained, so an event that has already arrived still counts
      // at the deadline.
      if (left <= 0) return false;
      // Only the X socket is watched: jobs queued meanwhile wait until the current one returns.
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  struct Fetched {
    Atom type = None;
    std::string data;
  };

  // The window that other owners' data is converted into. A transfer given up takes it along
  // (destroyed): an owner still sending then writes into nothing, and neither its chunks nor a
  // late answer can pass for the next read's.
  ::Window reader = None;

  ::Window reader_window() {
    if (reader == None) {
      XSetWindowAttributes attributes{};
      // Needed for the PropertyNotify events that announce INCR chunks to fetch.
      attributes.event_mask = PropertyChangeMask;
      reader = XCreateWindow(c->display(), c->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                             CWEventMask, &attributes);
    }
    return reader;
  }

  void abandon_reader() {
    if (reader == None) return;
    ErrorTrap trap(*c);
    XDestroyWindow(c->display(), reader);
    trap.sync();
    reader = None;
  }

  // The leading false sets these errors apart from the {true, {}} returned when there is no owner,
  // no text format or a refusal.
  static ClipboardReadError unreadable(std::string message) { return ClipboardReadError{false, std::move(message)}; }
  static ClipboardReadError too_large() {
    return ClipboardReadError{false, fmt::format("the clipboard's text is larger than {} MiB", kMaxClipboardTextBytes >> 20),
                              true};
  }

  // Takes `property` off the reader: its size is asked first, so that nothing above `cap`
  // bytes is ever transferred.
  tl::expected<Fetched, ClipboardReadError> take_property(Atom property, std::size_t cap) {
    ::Display* d = c->display();
    const auto fail = [&](ClipboardReadError e) -> tl::expected<Fetched, ClipboardReadError> {
      XDeleteProperty(d, reader, property);
      return tl::unexpected(std::move(e));
    };
    Fetched f;
    long offset = 0;
    // The first round asks for length 0, which yields the type, the format and the size in after,
    // but no data. Later rounds fetch up to 1 << 20 units of 4 bytes, that is 4 MiB each.
    for (bool sized = false;;) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d, reader, property, offset, sized ? 1 << 20 : 0, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success) {
        return fail(unreadable("the clipboard's data could not be read"));
      }
      f.type = type;
      // Xlib hands 32-bit items as longs; the server counts them in 4 bytes.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      // A missing property reports format 0, so unit and got are 0 and the result is empty.
      const std::size_t got = count * unit;
      // With a cap of 100 and a property of 120 bytes, the first round has got 0 and after 120,
      // and fails before any data is sent.
      const bool fits = f.data.size() + got + after <= cap;  // it may have grown since it was sized
      if (data && fits) f.data.append(reinterpret_cast<char*>(data), got);
      if (data) XFree(data);
      if (!fits) return fail(too_large());
      if (sized && after == 0) break;
      // Offsets count 4-byte units whatever the format: 4194304 bytes of format 8 advance it by
      // 1048576.
      if (sized) offset += static_cast<long>(count * static_cast<std::size_t>(format / 8) / 4);
      sized = true;
    }
    // Comes after the last copy, because in an INCR transfer the deletion asks the owner for the
    // next chunk.
    XDeleteProperty(d, reader, property);
    return f;
  }

  // One conversion of CLIPBOARD to `target`; INCR transfers are followed, at most `cap` bytes
  // and until `deadline`. A transfer given up is not taken further.
  tl::expected<Fetched, ClipboardReadError> fetch(Atom target, Time when, Steady::time_point deadline, std::size_t cap) {
    ::Display* d = c->display();
    const ::Window from = reader_window();
    const Atom property = a("_DUZ_CLIPBOARD");
    // Removes leftovers, so old data cannot be taken for this answer.
    XDeleteProperty(d, from, property);
    XConvertSelection(d, a("CLIPBOARD"), target, property, from, when);
    XFlush(d);
    Fetched whole;
    const auto give_up = [&](ClipboardReadError e) -> tl::expected<Fetched, ClipboardReadError> {
      abandon_reader();
      release(whole.data);
      return tl::unexpected(std::move(e));
    };
    const auto out_of_time = [] {
      return unreadable(fmt::format("the clipboard's owner did not send its data within {} s",
                                    std::chrono::duration<double>(kClipboardReadLimit).count()));
    };
    // Each wait gets 1 s or what is left of the whole deadline, whichever is shorter. An owner
    // that keeps sending can thus use the full time, while a silent one is given up early.
    const auto by = [&] { return std::min(deadline, Steady::now() + std::chrono::milliseconds(kAnswerLimitMs)); };
    XEvent event;
    bool answered = wait_event(event, by(), [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.selection == a("CLIPBOARD") && e.xselection.requestor == from;
    });
    if (!answered) {
      return give_up(Steady::now() >= deadline ? out_of_time()
                                               : unreadable("the clipboard's owner did not answer within 1 s"));
    }
    // The owner refused the conversion. Nothing is under way, so the reader window can be kept.
    if (event.xselection.property == None) return tl::unexpected(ClipboardReadError{true, {}});
    auto first = take_property(property, cap);
    if (!first) return give_up(first.error());
    // For INCR, take_property has already deleted the announcement, which tells the owner to
    // begin.
    if (first->type != a("INCR")) return first;
    // The size an INCR transfer announces is only its lower bound.
    long announced = 0;
    if (first->data.size() >= sizeof(long)) std::memcpy(&announced, first->data.data(), sizeof(long));
    if (announced > 0 && static_cast<std::size_t>(announced) > cap) return give_up(too_large());
    // Bounded by cap and by 0, so a wrong or negative announcement cannot cause a huge
    // reservation.
    whole.data.reserve(std::min(static_cast<std::size_t>(std::max(announced, 0L)), cap));
    for (;;) {
      // Our own deletions raise PropertyNotify too; the test for PropertyNewValue leaves them out.
      bool chunk = wait_event(event, by(), [&](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == from && e.xproperty.atom == property &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!chunk) {
        return give_up(Steady::now() >= deadline ? out_of_time()
                                                 : unreadable("the clipboard's owner stopped sending its data"));
      }
      // The cap covers the whole transfer: with a cap of 1000 and 900 bytes gathered, the next
      // chunk may have 100.
      auto part = take_property(property, cap - whole.data.size());
      if (!part) return give_up(part.error());
      // An empty chunk is the protocol's end mark.
      if (part->data.empty()) return whole;
      whole.type = part->type;
      whole.data += part->data;
    }
  }

  // Hands the memory of a large text given up back to the system: freed blocks of this size
  // would otherwise stay with the allocator.
  static void release(std::string& data) {
    const bool large = data.capacity() > kIncrThreshold;
    // Swapping with a temporary frees the buffer, where clear would keep its capacity.
    std::string().swap(data);
    if (large) ::malloc_trim(0);
  }

  tl::expected<ClipboardText, ClipboardReadError> read() {
    ::Display* d = c->display();
    // A real server time, used for the conversions and returned as the stamp. Passed back to
    // write_text or clear, it makes that claim lose to anything copied later.
    auto now = server_time(*c, window);
    if (!now) return tl::unexpected(ClipboardReadError{false, "the X server did not answer"});
    // owning can be out of date while a SelectionClear is still queued, so the server is asked as
    // well.
    if (owning && XGetSelectionOwner(d, a("CLIPBOARD")) == window) {
      return ClipboardText{text, secret, true, static_cast<ClipboardStamp>(*now)};
    }
    if (XGetSelectionOwner(d, a("CLIPBOARD")) == None) return tl::unexpected(ClipboardReadError{true, {}});
    // Shared by both fetches, so time spent on the format list is taken from the text's.
    const auto deadline = Steady::now() + kClipboardReadLimit;
    auto targets = fetch(a("TARGETS"), *now, deadline, kMaxTargetsBytes);
    if (!targets) {
      if (targets.error().too_large) return tl::unexpected(unreadable("the clipboard's owner lists too many formats"));
      return tl::unexpected(targets.error());
    }
    // The list arrives as format 32, which Xlib stores as longs, and Atom has the same width.
    const Atom* list = reinterpret_cast<const Atom*>(targets->data.data());
    std::size_t n = targets->data.size() / sizeof(Atom);
    auto offers = [&](Atom t) { return std::find(list, list + n, t) != list + n; };
    bool hint = offers(a(kSecretHint));
    // Best format first: Latin-1 comes last because it cannot hold most characters. The first one
    // offered decides, and if its fetch fails the others are not tried.
    for (Atom t : {a("UTF8_STRING"), a("text/plain;charset=utf-8"), XA_STRING}) {
      if (!offers(t)) continue;
      auto got = fetch(t, *now, deadline, kMaxClipboardTextBytes);
      if (!got) return tl::unexpected(got.error());
      std::string value = t == XA_STRING ? latin1_to_utf8(got->data) : std::move(got->data);
      return ClipboardText{std::move(value), hint, false, static_cast<ClipboardStamp>(*now)};
    }
    return tl::unexpected(ClipboardReadError{true, {}});
  }

  tl::expected<void, std::string> own(std::string value, bool hint, std::optional<ClipboardStamp> at) {
    ::Display* d = c->display();
    Time when = at ? static_cast<Time>(*at) : CurrentTime;
    if (!at) {
      auto now = server_time(*c, window);
      if (!now) return tl::unexpected(std::string("the X server did not answer"));
      when = *now;
    }
    XSetSelectionOwner(d, a("CLIPBOARD"), window, when);
    // The server silently ignores a claim older than the current owner's, so asking who owns it is
    // the way to find out.
    if (XGetSelectionOwner(d, a("CLIPBOARD")) != window) {
      return tl::unexpected(std::string("another program took the clipboard"));
    }
    // Set only once the claim has held. Requests that arrive in between stay queued until this job
    // returns, so they get the new text.
    owning = true;
    text = std::move(value);
    secret = hint;
    owned_since = when;
    return {};
  }

  tl::expected<void, std::string> empty(std::optional<ClipboardStamp> at) {
    ::Display* d = c->display();
    Time when = at ? static_cast<Time>(*at) : CurrentTime;
    if (!at) {
      auto now = server_time(*c, window);
      // Unlike in own, a missing server time is no failure here: CurrentTime is used instead.
      if (now) when = *now;
    }
    if (XGetSelectionOwner(d, a("CLIPBOARD")) == window) {
      XSetSelectionOwner(d, a("CLIPBOARD"), None, when);
    } else if (at) {
      // Someone else owns it now, but only since our read: a claim with the read's time
      // loses to anything copied after it.
      XSetSelectionOwner(d, a("CLIPBOARD"), window, when);
      // With a read at 5000, an owner from 4000 loses to the claim and the selection is then
      // released. An owner from 6000 keeps it, and its content stays.
      if (XGetSelectionOwner(d, a("CLIPBOARD")) == window) XSetSelectionOwner(d, a("CLIPBOARD"), None, when);
    }
    // Our copy goes in each case. Without a time given, another owner's clipboard is left as it
    // is.
    owning = false;
    text.clear();
    secret = false;
    XFlush(d);
    return {};
  }

  void save() {
    ::Display* d = c->display();
    if (!owning || XGetSelectionOwner(d, a("CLIPBOARD_MANAGER")) == None) return;
    auto now = server_time(*c, window);
    if (!now) return;
    // A property of None leaves the choice of formats to the manager, which picks from our
    // TARGETS.
    XConvertSelection(d, a("CLIPBOARD_MANAGER"), a("SAVE_TARGETS"), None, window, *now);
    XFlush(d);
    // The manager fetches the text from us before it answers, so the wait has to go through
    // wait_event, which serves those requests.
    XEvent event;
    (void)wait_event(event, Steady::now() + std::chrono::milliseconds(kAnswerLimitMs), [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.selection == a("CLIPBOARD_MANAGER");
    });
  }
};

tl::expected<std::shared_ptr<X11Clipboard>, std::string> X11Clipboard::start(std::shared_ptr<Clock>) {
  auto c = Connection::open();
  if (!c) return tl::unexpected(c.error());
  auto owner = std::make_unique<Owner>();
  owner->c = std::move(*c);
  ::Display* d = owner->c->display();
  XSetWindowAttributes attributes{};
  // server_time waits for a PropertyNotify on this window and would time out without the mask.
  attributes.event_mask = PropertyChangeMask;
  owner->window = XCreateWindow(d, owner->c->root(), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                CWEventMask, &attributes);
  XStoreName(d, owner->window, "duzivuroveri clipboard");
  XFlush(d);
  // Created before the thread starts, since run polls it. Being nonblocking, a read with nothing
  // to fetch returns at once.
  owner->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (owner->wake_fd < 0) return tl::unexpected(std::string("eventfd failed"));
  // Stays valid when the unique_ptr moves into the X11Clipboard below, as the object itself does
  // not move.
  auto* raw = owner.get();
  auto thread = spawn_thread(ThreadOptions{"velmora-clipboard-owner", 0}, [raw] { raw->run(); });
  if (!thread) return tl::unexpected(thread.error());
  thread->detach();
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(owner)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {}

// The owner thread serves the selection until the process ends; it keeps its state alive.
X11Clipboard::~X11Clipboard() { (void)owner_.release(); }

tl::expected<ClipboardText, ClipboardReadError> X11Clipboard::read_text() {
  return owner_->call<tl::expected<ClipboardText, ClipboardReadError>>([o = owner_.get()] { return o->read(); });
}

tl::expected<void, std::string> X11Clipboard::write_text(const std::string& text, bool secret_hint,
                                                         std::optional<ClipboardStamp> claim_at) {
  return owner_->call<tl::expected<void, std::string>>(
      [o = owner_.get(), text, secret_hint, claim_at] { return o->own(text, secret_hint, claim_at); });
}

tl::expected<void, std::string> X11Clipboard::clear(std::optional<ClipboardStamp> claim_at) {
  // Given the stamp of an earlier read, this removes what was read then but not something copied
  // since.
  return owner_->call<tl::expected<void, std::string>>([o = owner_.get(), claim_at] { return o->empty(claim_at); });
}

void X11Clipboard::save_to_manager() {
  owner_->call<int>([o = owner_.get()] {
    o->save();
    return 0;
  });
}

}  // namespace duz::desktop::x11
