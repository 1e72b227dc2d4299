#include "desktop/linux/atspi_probe.hpp"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>

#include "util/log.hpp"
#include "util/runtime.hpp"
#include "desktop/injection.hpp"
#include "desktop/linux/x11_display.hpp"
#include "desktop/linux/x11_windows.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

namespace duz::desktop::x11 {

namespace {

constexpr int kCallTimeoutMs = 800;
constexpr Millis kAnswerLimit{1000};
constexpr int kWalkLimit = 4000;

std::string bus_unavailable() { return "accessibility bus unavailable"; }

// libatspi keeps one process-wide connection and main context and is not thread-safe. In the
// desktop host GTK's accessibility bridge already drives it from the window thread, and a
// second user on this thread corrupts its heap within seconds; there the probe stays off and
// delivery goes by the foreground window's class alone.
bool shares_process_with_gtk_bridge() {
  void* bridge = ::dlopen("libatk-bridge-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
  if (!bridge) return false;
  ::dlclose(bridge);
  return true;
}

// Without a session bus libatspi aborts the process; without the accessibility bus every call
// would wait for its time-out. Both are asked for first, briefly.
bool accessibility_bus_reachable() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr,
                                                &error);
  bool ok = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(bus);
  return ok;
}

ControlKind kind_of(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON: return ControlKind::Edit;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION: return ControlKind::Document;
    default: return ControlKind::Other;
  }
}

bool timed_out(const GError* error) {
  return error && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                   g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                   (error->message && g_strstr_len(error->message, -1, "imeout")));
}

// A call's failure: a time-out ends the whole probe (the application does not answer).
struct Failed {
  bool timeout = false;
  std::string message;
};

Failed take(GError* error) {
  Failed f{timed_out(error), error && error->message ? error->message : "accessibility call failed"};
  if (error) g_error_free(error);
  return f;
}

}  // namespace

struct AtspiFocusPlatform::Worker {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  bool started = false;
  bool available = false;

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    available = accessibility_bus_reachable();
    if (available && shares_process_with_gtk_bridge()) {
      DUZ_WARN(kInjectionLog, "focus probe: the window toolkit's accessibility bridge owns libatspi in this process; "
                              "probing focused controls is off");
      available = false;
    }
    if (available) {
      atspi_set_main_context(context);
      atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs);
      available = atspi_init() >= 0;
    }
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }

  AccessibleNode describe(AtspiAccessible* node) {
    AccessibleNode out;
    GError* error = nullptr;
    if (gchar* name = atspi_accessible_get_name(node, &error)) {
      out.name = name;
      g_free(name);
    }
    if (error) g_clear_error(&error);
    out.kind = kind_of(atspi_accessible_get_role(node, &error));
    if (error) g_clear_error(&error);
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (states) {
      out.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) ||
                    atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
      out.read_only = !atspi_state_set_contains(states, ATSPI_STATE_EDITABLE) ||
                      atspi_state_set_contains(states, ATSPI_STATE_READ_ONLY);
      g_object_unref(states);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(node)) {
      out.has_text = true;
      gint caret = atspi_text_get_caret_offset(text, &error);
      out.has_caret = !error && caret >= 0;
      if (error) g_clear_error(&error);
      g_object_unref(text);
    }
    if (AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(node)) {
      out.has_editable_text = true;
      g_object_unref(editable);
    }
    return out;
  }

  static bool focused(AtspiAccessible* node) {
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states) return false;
    bool yes = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    g_object_unref(states);
    return yes;
  }

  // The focused node by the application's collection interface, else by walking its tree.
  tl::expected<AtspiAccessible*, Failed> find_focused(AtspiAccessible* app) {
    if (AtspiCollection* collection = atspi_accessible_get_collection_iface(app)) {
      GArray* wanted = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
      AtspiStateType focus = ATSPI_STATE_FOCUSED;
      g_array_append_val(wanted, focus);
      AtspiStateSet* set = atspi_state_set_new(wanted);
      g_array_unref(wanted);
      AtspiMatchRule* rule = atspi_match_rule_new(set, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, FALSE);
      GError* error = nullptr;
      GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                                     &error);
      g_object_unref(rule);
      g_object_unref(set);
      g_object_unref(collection);
      if (matches) {
        AtspiAccessible* found = nullptr;
        if (matches->len > 0) found = static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0)));
        for (guint i = 0; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_unref(matches);
        if (found) return found;
      } else if (error) {
        auto failed = take(error);
        if (failed.timeout) return tl::unexpected(failed);
      }
    }
    int visited = 0;
    return walk(app, visited);
  }

  tl::expected<AtspiAccessible*, Failed> walk(AtspiAccessible* node, int& visited) {
    if (++visited > kWalkLimit) return static_cast<AtspiAccessible*>(nullptr);
    if (focused(node)) return static_cast<AtspiAccessible*>(g_object_ref(node));
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(node, &error);
    if (error) {
      auto failed = take(error);
      if (failed.timeout) return tl::unexpected(failed);
      return static_cast<AtspiAccessible*>(nullptr);
    }
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      if (error) {
        auto failed = take(error);
        if (failed.timeout) return tl::unexpected(failed);
        continue;
      }
      if (!child) continue;
      auto found = walk(child, visited);
      g_object_unref(child);
      if (!found || *found) return found;
    }
    return static_cast<AtspiAccessible*>(nullptr);
  }

  tl::expected<std::optional<AccessibleNode>, std::string> probe(std::uint32_t pid) {
    if (!available) return tl::unexpected(bus_unavailable());
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return tl::unexpected(bus_unavailable());
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(desktop, &error);
    if (error) {
      g_object_unref(desktop);
      return tl::unexpected(take(error).message);
    }
    tl::expected<std::optional<AccessibleNode>, std::string> answer = std::optional<AccessibleNode>{};
    for (gint i = 0; i < count; ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (error) {
        g_clear_error(&error);
        continue;
      }
      if (!app) continue;
      guint app_pid = atspi_accessible_get_process_id(app, &error);
      if (error) g_clear_error(&error);
      if (app_pid != pid) {
        g_object_unref(app);
        continue;
      }
      atspi_accessible_clear_cache(app);
      auto found = find_focused(app);
      g_object_unref(app);
      if (!found) {
        answer = tl::unexpected(found.error().message);
        break;  // it did not answer: the other windows of this pid would not either
      }
      if (*found) {
        answer = std::optional<AccessibleNode>(describe(*found));
        g_object_unref(*found);
        break;
      }
    }
    g_object_unref(desktop);
    return answer;
  }
};

AtspiFocusPlatform::AtspiFocusPlatform(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), worker_(std::make_shared<Worker>()) {}

AtspiFocusPlatform::~AtspiFocusPlatform() = default;

std::optional<WindowHandle> AtspiFocusPlatform::foreground_window() { return thread_foreground_window(); }

std::optional<WindowOwner> AtspiFocusPlatform::window_owner(WindowHandle window) {
  auto c = thread_connection();
  if (!c) return std::nullopt;
  auto base = client_resource_base(**c, static_cast<::Window>(window));
  if (!base) return std::nullopt;
  return WindowOwner{*base, window_pid(**c, static_cast<::Window>(window)).value_or(0)};
}

tl::expected<std::optional<AccessibleNode>, std::string> AtspiFocusPlatform::focused_node(std::uint32_t pid) {
  if (pid == 0) return std::optional<AccessibleNode>{};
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
