#include "desktop/linux/atspi_probe.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util/runtime.hpp"
#include "desktop/linux/atspi_dbus.hpp"
#include "desktop/linux/x11_display.hpp"
#include "desktop/linux/x11_foreground.hpp"
#include "desktop/linux/x11_windows.hpp"

namespace duz::desktop::x11 {

namespace {

using atspi::Call;
using atspi::CallError;
using atspi::ObjectRef;
using atspi::Reply;
using Steady = std::chrono::steady_clock;

constexpr int kCallTimeoutMs = 800;
constexpr int kLookupTimeoutMs = 500;
constexpr Millis kAnswerLimit{1000};
// The worker's own bound on one probe, inside the caller's: a slow application releases the
// worker before the next probe's caller has given up on it too.
constexpr Millis kProbeBudget{900};
// A desktop without an accessibility bus is asked again only this often.
constexpr Millis kReopenAfter{5000};
constexpr int kWalkLimit = 4000;
// Applications learn of a new listener from the registry's signal, each in its own time; until
// they all have, a change may go unreported.
constexpr Millis kWatchSettle{1000};

std::string bus_unavailable() { return "accessibility bus unavailable"; }

ControlKind kind_of(std::uint32_t role) {
  switch (role) {
    case atspi::kRoleEntry:
    case atspi::kRoleText:
    case atspi::kRolePasswordText:
    case atspi::kRoleSpinButton: return ControlKind::Edit;
    case atspi::kRoleDocumentFrame:
    case atspi::kRoleDocumentText:
    case atspi::kRoleDocumentWeb:
    case atspi::kRoleDocumentEmail:
    case atspi::kRoleDocumentSpreadsheet:
    case atspi::kRoleDocumentPresentation: return ControlKind::Document;
    default: return ControlKind::Other;
  }
}

Call accessible(const ObjectRef& node, const char* method, const char* reply_type) {
  return Call{node.bus, node.path, atspi::kAccessible, method, nullptr, reply_type};
}

Call property(const ObjectRef& node, const char* interface, const char* name) {
  return Call{node.bus, node.path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
              "(v)"};
}

// The objects of an `(a(so))` reply.
std::vector<ObjectRef> objects_of(GVariant* reply) {
  std::vector<ObjectRef> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &bus, &path)) out.push_back(ObjectRef{bus, path});
  g_variant_iter_free(iter);
  return out;
}

// The value inside a property's `(v)` reply, when it has the type asked for.
atspi::Variant property_value(const Reply& reply, const char* type) {
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply->get(), "(v)", &inner);
  atspi::Variant value(inner);
  if (!g_variant_is_of_type(inner, G_VARIANT_TYPE(type))) return nullptr;
  return value;
}

bool has_interface(const Reply& reply, const char* wanted) {
  if (!reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(as)", &iter);
  const gchar* name = nullptr;
  bool found = false;
  while (!found && g_variant_iter_loop(iter, "&s", &name)) found = g_strcmp0(name, wanted) == 0;
  g_variant_iter_free(iter);
  return found;
}

bool reply_has_state(const Reply& reply, int state) {
  if (!reply) return false;
  atspi::Variant words(g_variant_get_child_value(reply->get(), 0));
  return atspi::has_state(words.get(), state);
}

}  // namespace

struct AtspiFocusPlatform::Worker {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool stopping = false;

  // Touched by the worker thread only.
  std::unique_ptr<atspi::Bus> bus;
  std::optional<Steady::time_point> failed_at;
  // Process ids by the applications' unique bus names, which are never reused while the bus
  // runs: the bus daemon is asked once per application, not once per probe.
  std::unordered_map<std::string, std::uint32_t> pids;
  // The desktop's applications with their pids, as last listed.
  std::vector<std::pair<ObjectRef, std::uint32_t>> listed;
  Steady::time_point deadline;

  // Read by any thread: the count of reported focus changes, and since when (the steady clock's
  // count, 0 for never) the applications have been asked to report them on the open bus.
  std::shared_ptr<atspi::ChangeSignal> changes = std::make_shared<atspi::ChangeSignal>();
  std::atomic<Steady::rep> watched_since{0};

  void forget_bus() {
    watched_since.store(0);
    changes->note();
    bus.reset();
  }

  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !jobs.empty() || stopping; });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
    forget_bus();
  }

  bool ensure_bus() {
    if (bus && !bus->closed()) return true;
    forget_bus();
    pids.clear();
    listed.clear();
    auto now = Steady::now();
    if (failed_at && now - *failed_at < kReopenAfter) return false;
    auto opened = atspi::Bus::open(kLookupTimeoutMs);
    if (!opened) {
      failed_at = now;
      return false;
    }
    bus = std::move(*opened);
    failed_at.reset();
    // Without the reports every probe asks afresh, as it would anyway.
    if (bus->watch_focus_changes(changes, kLookupTimeoutMs)) watched_since.store(Steady::now().time_since_epoch().count());
    return true;
  }

  // Every call of one probe shares its budget; one that finds it spent counts as a time-out.
  std::vector<Reply> ask(std::vector<Call> calls) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Steady::now()).count();
    if (left <= 0) {
      std::vector<Reply> spent;
      for (auto& c : calls) {
        if (c.args) g_variant_unref(g_variant_ref_sink(c.args));
        spent.emplace_back(tl::unexpected(CallError{true, "the accessibility calls ran out of time"}));
      }
      return spent;
    }
    return bus->call_all(std::move(calls), static_cast<int>(std::min<long long>(left, kCallTimeoutMs)));
  }

  Reply ask(Call call) {
    std::vector<Call> one;
    one.push_back(std::move(call));
    return std::move(ask(std::move(one)).front());
  }

  // The desktop's applications whose process is `pid`.
  tl::expected<std::vector<ObjectRef>, CallError> applications_of(std::uint32_t pid) {
    auto children = ask(accessible(ObjectRef{atspi::kRegistryName, atspi::kRootPath}, "GetChildren", "(a(so))"));
    if (!children) return tl::unexpected(children.error());
    auto apps = objects_of(children->get());
    std::unordered_set<std::string> present;
    for (const auto& app : apps) present.insert(app.bus);
    // A well-known name may change hands: only unique names are kept from one probe to the next.
    std::erase_if(pids, [&](const auto& entry) {
      return !present.contains(entry.first) || !entry.first.starts_with(':');
    });
    std::vector<std::string> unknown;
    for (const auto& name : present) {
      if (!pids.contains(name)) unknown.push_back(name);
    }
    if (!unknown.empty()) {
      std::vector<Call> lookups;
      for (const auto& name : unknown) {
        lookups.push_back(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)"});
      }
      auto answers = ask(std::move(lookups));
      for (std::size_t i = 0; i < answers.size(); ++i) {
        if (!answers[i]) continue;  // gone meanwhile
        guint32 app_pid = 0;
        g_variant_get(answers[i]->get(), "(u)", &app_pid);
        pids[unknown[i]] = app_pid;
      }
    }
    listed.clear();
    std::vector<ObjectRef> out;
    for (auto& app : apps) {
      auto known = pids.find(app.bus);
      if (known == pids.end()) continue;
      listed.emplace_back(app, known->second);
      if (known->second == pid) out.push_back(std::move(app));
    }
    return out;
  }

  // A collection match of the focused node, `interface` (the collection's short name, "text")
  // also required when given.
  static GVariant* focused_rule(const char* interface) {
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", 1 << atspi::kStateFocused);
    g_variant_builder_add(&states, "i", 0);
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    GVariantBuilder roles;
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    GVariantBuilder interfaces;
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    if (interface) g_variant_builder_add(&interfaces, "s", interface);
    return g_variant_new("((aiia{ss}iaiiasib)uib)", &states, atspi::kMatchAll, &attributes, atspi::kMatchNone, &roles,
                         atspi::kMatchNone, &interfaces, interface ? atspi::kMatchAll : atspi::kMatchNone, FALSE,
                         atspi::kSortCanonical, 1, TRUE);
  }

  struct Focused {
    ObjectRef node;
    bool text = false;  // the match says it has text: its caret is asked for with the rest
  };

  // The focused node by the application's collection interface, else (no collection) by
  // walking its tree. A collection's "none" is its answer: walking a large application's tree
  // instead, every poll, would keep its window thread busy and still run out of time. The same
  // match with the text interface required goes along, so that the description needs no
  // second round trip for the caret.
  tl::expected<std::optional<Focused>, CallError> find_focused(const ObjectRef& app) {
    std::vector<Call> calls;
    calls.push_back(Call{app.bus, app.path, atspi::kCollection, "GetMatches", focused_rule(nullptr), "(a(so))"});
    calls.push_back(Call{app.bus, app.path, atspi::kCollection, "GetMatches", focused_rule("text"), "(a(so))"});
    auto matches = ask(std::move(calls));
    for (const auto& m : matches) {
      if (!m && m.error().timeout) return tl::unexpected(m.error());
    }
    if (matches[0]) {
      auto found = objects_of(matches[0]->get());
      if (found.empty()) return std::optional<Focused>{};
      bool text = matches[1] && objects_of(matches[1]->get()) == std::vector<ObjectRef>{found.front()};
      return std::optional<Focused>(Focused{std::move(found.front()), text});
    }
    int visited = 0;
    auto walked = walk(app, visited);
    if (!walked) return tl::unexpected(walked.error());
    if (!*walked) return std::optional<Focused>{};
    return std::optional<Focused>(Focused{std::move(**walked), false});
  }

  tl::expected<std::optional<ObjectRef>, CallError> walk(const ObjectRef& node, int& visited) {
    if (++visited > kWalkLimit) return std::optional<ObjectRef>{};
    std::vector<Call> calls;
    calls.push_back(accessible(node, "GetState", "(au)"));
    calls.push_back(accessible(node, "GetChildren", "(a(so))"));
    auto replies = ask(std::move(calls));
    for (const auto& r : replies) {
      if (!r && r.error().timeout) return tl::unexpected(r.error());
    }
    if (reply_has_state(replies[0], atspi::kStateFocused)) return std::optional<ObjectRef>(node);
    if (!replies[1]) return std::optional<ObjectRef>{};
    for (const auto& child : objects_of(replies[1]->get())) {
      auto found = walk(child, visited);
      if (!found || *found) return found;
    }
    return std::optional<ObjectRef>{};
  }

  tl::expected<AccessibleNode, CallError> describe(const Focused& focused) {
    const ObjectRef& node = focused.node;
    std::vector<Call> calls;
    calls.push_back(property(node, atspi::kAccessible, "Name"));
    calls.push_back(accessible(node, "GetRole", "(u)"));
    calls.push_back(accessible(node, "GetState", "(au)"));
    calls.push_back(accessible(node, "GetInterfaces", "(as)"));
    // The caret only where there is text: the bridge complains about the others.
    if (focused.text) calls.push_back(property(node, atspi::kText, "CaretOffset"));
    auto replies = ask(std::move(calls));
    for (const auto& r : replies) {
      if (!r && r.error().timeout) return tl::unexpected(r.error());
    }
    AccessibleNode out;
    if (auto name = property_value(replies[0], "s")) out.name = g_variant_get_string(name.get(), nullptr);
    if (replies[1]) {
      guint32 role = 0;
      g_variant_get(replies[1]->get(), "(u)", &role);
      out.kind = kind_of(role);
    }
    // States that cannot be read leave a node that is neither enabled nor editable.
    const Reply& states = replies[2];
    out.enabled = reply_has_state(states, atspi::kStateEnabled) || reply_has_state(states, atspi::kStateSensitive);
    out.read_only = !reply_has_state(states, atspi::kStateEditable) || reply_has_state(states, atspi::kStateReadOnly);
    out.has_editable_text = has_interface(replies[3], atspi::kEditableText);
    out.has_text = has_interface(replies[3], atspi::kText);
    if (out.has_text) {
      // A toolkit whose collection names interfaces otherwise: the caret on its own.
      Reply caret = focused.text ? std::move(replies[4]) : ask(property(node, atspi::kText, "CaretOffset"));
      if (!caret && caret.error().timeout) return tl::unexpected(caret.error());
      if (auto offset = property_value(caret, "i")) out.has_caret = g_variant_get_int32(offset.get()) >= 0;
    }
    return out;
  }

  // The first focused node among `apps`; none when none of them has one.
  tl::expected<std::optional<AccessibleNode>, CallError> search(const std::vector<ObjectRef>& apps) {
    for (const auto& app : apps) {
      auto found = find_focused(app);
      // It did not answer: the other windows of this pid would not either.
      if (!found) return tl::unexpected(found.error());
      if (!*found) continue;
      auto node = describe(**found);
      if (!node) return tl::unexpected(node.error());
      return std::optional<AccessibleNode>(std::move(*node));
    }
    return std::optional<AccessibleNode>{};
  }

  tl::expected<std::optional<AccessibleNode>, std::string> probe(std::uint32_t pid) {
    if (!ensure_bus()) return tl::unexpected(bus_unavailable());
    deadline = Steady::now() + kProbeBudget;
    // The applications of this pid as the desktop listed them last time come first: probing
    // the same window again needs no new listing unless they no longer have the focus.
    std::vector<ObjectRef> known;
    for (const auto& [app, app_pid] : listed) {
      if (app_pid == pid) known.push_back(app);
    }
    if (!known.empty()) {
      auto answer = search(known);
      if (!answer) return tl::unexpected(answer.error().message);
      if (*answer) return std::move(*answer);
    }
    auto apps = applications_of(pid);
    if (!apps) {
      if (bus->closed()) forget_bus();
      return tl::unexpected(apps.error().message);
    }
    if (*apps == known) return std::optional<AccessibleNode>{};
    auto answer = search(*apps);
    if (!answer) return tl::unexpected(answer.error().message);
    return std::move(*answer);
  }
};

AtspiFocusPlatform::AtspiFocusPlatform(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), worker_(std::make_shared<Worker>()) {}

AtspiFocusPlatform::~AtspiFocusPlatform() {
  // The worker ends once its queue is empty; a call it is waiting on ends by its time-out.
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->ready.notify_all();
}

std::optional<WindowHandle> AtspiFocusPlatform::foreground_window() { return thread_foreground_window(); }

std::optional<std::uint64_t> AtspiFocusPlatform::focus_changes() {
  auto since = worker_->watched_since.load();
  if (since == 0 || Steady::now() - Steady::time_point(Steady::duration(since)) < kWatchSettle) return std::nullopt;
  // A bus that has closed since counts nothing more until the worker's next question notices:
  // the poller's reuse limit bounds how long that goes on.
  return worker_->changes->count.load();
}

bool AtspiFocusPlatform::wait_for_change(Instant deadline, const WorkerStopFlag& stop) {
  auto c = thread_connection();
  if (!c) return false;
  // The poller's thread alone waits here, on its own connection.
  thread_local linux::ForegroundNotices notices;
  thread_local bool listening = false;
  if (!listening) {
    // Nothing was heard before listening began: the first wait is left to the caller's rhythm.
    listening = true;
    notices.wake_on(stop);
    (void)notices.heard(**c);
    return false;
  }
  if (!notices.heard(**c)) return false;
  const auto& changes = *worker_->changes;
  const std::uint64_t seen = changes.count.load();
  while (!stop.is_stopped()) {
    if (notices.take(**c) || changes.count.load() != seen) return true;
    auto left = std::chrono::ceil<Millis>(deadline - clock_->now());
    if (left <= Millis::zero()) return true;
    notices.block(**c, changes.fd, left);
    worker_->changes->drain();
  }
  return true;
}

std::optional<WindowOwner> AtspiFocusPlatform::window_owner(WindowHandle window) {
  auto c = thread_connection();
  if (!c) return std::nullopt;
  auto base = client_resource_base(**c, static_cast<::Window>(window));
  if (!base) return std::nullopt;
  return WindowOwner{*base, window_pid(**c, static_cast<::Window>(window)).value_or(0)};
}

tl::expected<std::optional<AccessibleNode>, std::string> AtspiFocusPlatform::focused_node(std::uint32_t pid) {
  if (pid == 0) return std::optional<AccessibleNode>{};
  // This process's own tree is served by its window thread's main loop (the toolkit's bridge):
  // asked from inside that loop (a shortcut handler), the question would wait on itself until
  // its time-out, the windows frozen meanwhile.
  if (pid == static_cast<std::uint32_t>(::getpid()) && g_main_context_is_owner(g_main_context_default())) {
    return tl::unexpected(std::string("the window thread cannot ask its own accessibility tree"));
  }
  auto worker = worker_;
  {
    std::lock_guard lock(worker->mutex);
    if (!worker->started) {
      auto thread = spawn_thread(ThreadOptions{"velmora-focus-probe", 0}, [worker] { worker->run(); });
      if (!thread) return tl::unexpected(thread.error());
      thread->detach();
      worker->started = true;
    }
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<tl::expected<std::optional<AccessibleNode>, std::string>> answer;
    bool abandoned = false;  // the caller stopped waiting: the job is skipped
  };
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(worker->mutex);
    worker->jobs.emplace_back([worker, slot, pid] {
      {
        std::lock_guard l(slot->mutex);
        if (slot->abandoned) return;
      }
      auto answer = worker->probe(pid);
      std::lock_guard l(slot->mutex);
      slot->answer = std::move(answer);
      slot->done.notify_all();
    });
  }
  worker->ready.notify_one();
  std::unique_lock lock(slot->mutex);
  if (!clock_->wait_until(slot->done, lock, clock_->now() + kAnswerLimit, [&] { return slot->answer.has_value(); })) {
    // A stopped application holds the worker until its call times out; probes that queued up
    // behind it meanwhile have no one waiting for them any more.
    slot->abandoned = true;
    return tl::unexpected(std::string("the focused application did not answer within 1 s"));
  }
  return std::move(*slot->answer);
}

}  // namespace duz::desktop::x11
