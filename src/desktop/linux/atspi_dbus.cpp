/*
 * Talks to the accessibility bus over a connection and a main context of its own. `Bus::open`
 * finds the address and connects; `call_all` sends a batch of calls and runs the context until
 * each has its reply or error. `watch_focus_changes` installs a filter that GDBus runs on its own
 * thread, where matching signals are counted in a `ChangeSignal` and dropped. That signal's atomic
 * counter and event descriptor are what the filter thread and the waiting thread share; the reply
 * handling stays on the calling thread and needs no lock.
 */
#include "desktop/linux/atspi_dbus.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

namespace duz::desktop::x11::atspi {

namespace {

// The message-bus flag makes GDBus introduce itself to the daemon on connecting; a connection made
// from a bare address would otherwise have no bus name and could not call anyone.
constexpr auto kConnectionFlags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// A time-out can be raised locally by GIO or come back as a D-Bus error, so both families are
// checked. The probe gives up on a timed-out application but can go on after other errors.
bool timed_out(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

// Stripping cuts the D-Bus error name off the front of the text, in place. The error still belongs
// to the caller.
std::string message_of(GError* error, const char* fallback) {
  if (!error) return fallback;
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  std::string message = error->message ? error->message : fallback;
  return message;
}

// Takes ownership of the error and frees it; null gives the fallback message and no time-out.
CallError take(GError* error) {
  CallError failed{error && timed_out(error), message_of(error, "accessibility call failed")};
  if (error) g_error_free(error);
  return failed;
}

// The launcher's address, asked of the session bus on a connection of our own that is closed
// again at once (the process-wide session connection would exit the program if the bus went).
tl::expected<std::string, std::string> address_from_session_bus(int timeout_ms) {
  GError* error = nullptr;
  gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session) return tl::unexpected("no session bus: " + take(error).message);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(session, kConnectionFlags, nullptr, nullptr, &error);
  g_free(session);
  if (!bus) return tl::unexpected("no session bus: " + take(error).message);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                nullptr, &error);
  // Closed and released before the reply is looked at, so the failure path leaks no connection.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return tl::unexpected("no accessibility bus: " + take(error).message);
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  // `&s` only borrows the text from the reply, so it is copied before the reply is released.
  std::string out = address ? address : "";
  g_variant_unref(reply);
  if (out.empty()) return tl::unexpected(std::string("no accessibility bus"));
  return out;
}

// Lives on the stack of `call_all`, which does not return while `left` is above zero; the pointers
// in the tickets stay valid for that reason.
struct Batch {
  std::vector<Reply> replies;
  std::size_t left = 0;
};

struct Ticket {
  Batch* batch;
  std::size_t index;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ticket = static_cast<Ticket*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  Batch& batch = *ticket->batch;
  if (reply) {
    batch.replies[ticket->index] = Variant(reply);
  } else {
    batch.replies[ticket->index] = tl::unexpected(take(error));
  }
  // Failures count down as well; otherwise the loop in `call_all` would never end.
  --batch.left;
  delete ticket;
}

// The reports a focus probe's answer depends on, as the registry names them and as their
// signals carry them.
constexpr const char* kWatchedEvents[] = {
    "object:state-changed:focused", "object:state-changed:editable", "object:state-changed:enabled",
    "object:state-changed:sensitive", "object:state-changed:read-only", "object:property-change:accessible-name",
    "focus:",
};
// Used both for the match rules and in the filter. A state added here also needs its event in
// `kWatchedEvents`, or applications may not send it.
constexpr const char* kWatchedStates[] = {"focused", "editable", "enabled", "sensitive", "read-only"};
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
constexpr const char* kEventFocus = "org.a11y.atspi.Event.Focus";

bool first_string_is(GDBusMessage* message, const char* wanted) {
  GVariant* body = g_dbus_message_get_body(message);
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) == 0) return false;
  Variant first(g_variant_get_child_value(body, 0));
  return g_variant_is_of_type(first.get(), G_VARIANT_TYPE_STRING) &&
         g_strcmp0(g_variant_get_string(first.get(), nullptr), wanted) == 0;
}

bool is_focus_change(GDBusMessage* message) {
  // Method replies pass through the same filter and must not be taken for reports, or `call_all`
  // would wait for answers that were dropped.
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return false;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  if (!interface || !member) return false;
  if (g_strcmp0(interface, kEventFocus) == 0) return true;
  if (g_strcmp0(interface, kEventObject) == 0) {
    if (g_strcmp0(member, "StateChanged") == 0) {
      for (const char* state : kWatchedStates) {
        if (first_string_is(message, state)) return true;
      }
      return false;
    }
    return g_strcmp0(member, "PropertyChange") == 0 && first_string_is(message, "accessible-name");
  }
  // A name whose owner went: an application left the bus (or one of its names changed hands).
  if (g_strcmp0(interface, "org.freedesktop.DBus") == 0 && g_strcmp0(member, "NameOwnerChanged") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) return false;
    const gchar* old_owner = nullptr;
    g_variant_get(body, "(&s&s&s)", nullptr, &old_owner, nullptr);
    // An empty old owner means a name that has just appeared, which changes no focus. (":1.42",
    // "", ":1.42") gives false, (":1.42", ":1.42", "") gives true.
    return old_owner && *old_owner;
  }
  return false;
}

// Runs on GDBus's thread. Returning the message passes it on; returning null drops it, and the
// filter must then release it itself.
GDBusMessage* count_focus_change(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || !is_focus_change(message)) return message;
  static_cast<std::shared_ptr<ChangeSignal>*>(data)->get()->note();
  // Nobody subscribes to these on this connection: counted, they are done with.
  g_object_unref(message);
  return nullptr;
}

}  // namespace

bool has_state(GVariant* words, int state) {
  if (!words || !g_variant_is_of_type(words, G_VARIANT_TYPE("au"))) return false;
  gsize count = 0;
  const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &count, sizeof(guint32)));
  auto word = static_cast<gsize>(state / 32);
  // State 43 is bit 11 of word 1. A set too short to hold the state reads as not having it.
  return word < count && (bits[word] & (1u << (state % 32))) != 0;
}

tl::expected<std::unique_ptr<Bus>, std::string> Bus::open(int lookup_timeout_ms) {
  std::string address;
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given) {
    address = given;
  } else {
    auto found = address_from_session_bus(lookup_timeout_ms);
    if (!found) return tl::unexpected(found.error());
    address = std::move(*found);
  }
  GError* error = nullptr;
  GDBusConnection* connection =
      g_dbus_connection_new_for_address_sync(address.c_str(), kConnectionFlags, nullptr, nullptr, &error);
  if (!connection) return tl::unexpected("accessibility bus unreachable: " + take(error).message);
  // Losing this bus must not end the process; `closed` tells the owner instead, who can open a new
  // one.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::unique_ptr<Bus>(new Bus(connection, g_main_context_new()));
}

Bus::~Bus() {
  if (filter_ != 0) g_dbus_connection_remove_filter(connection_, filter_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
  // Runs what is still queued on the context, without blocking, before it is released.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

bool Bus::closed() const { return g_dbus_connection_is_closed(connection_); }

std::vector<Reply> Bus::call_all(std::vector<Call> calls, int timeout_ms) {
  Batch batch;
  batch.replies.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Each call gets its slot up front, so replies arriving in another order still land at their
    // call's index.
    batch.replies.emplace_back(tl::unexpected(CallError{false, "not sent"}));
  }
  batch.left = calls.size();
  // Replies arrive on the thread-default context at the time of the call: ours, which only
  // this loop runs.
  g_main_context_push_thread_default(context_);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    // Without auto-start, a call to a name nobody owns fails instead of launching a service.
    g_dbus_connection_call(connection_, c.bus.c_str(), c.path.c_str(), c.interface, c.method, c.args,
                           c.reply_type ? G_VARIANT_TYPE(c.reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                           timeout_ms, nullptr, on_reply, new Ticket{&batch, i});
  }
  while (batch.left > 0) g_main_context_iteration(context_, TRUE);
  g_main_context_pop_thread_default(context_);
  return std::move(batch.replies);
}

// Non-blocking, so that neither `note` on GDBus's thread nor a `drain` with nothing to read can
// stall.
ChangeSignal::ChangeSignal() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ChangeSignal::~ChangeSignal() {
  if (fd >= 0) ::close(fd);
}

void ChangeSignal::note() {
  // The count goes up before the descriptor is written, so a thread woken by it already sees the
  // new count.
  count.fetch_add(1);
  const std::uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void ChangeSignal::drain() {
  // One read takes the whole sum and resets it: three notes need one drain.
  std::uint64_t value = 0;
  if (fd >= 0) (void)!::read(fd, &value, sizeof value);
}

bool Bus::watch_focus_changes(std::shared_ptr<ChangeSignal> changes, int timeout_ms) {
  // The filter is installed once, and before the requests go out, so that early reports are
  // counted. A repeated call sends the requests again but keeps counting in the first `changes`.
  if (filter_ == 0) {
    // GDBus may still run the filter after its removal: the count lives until it says so.
    filter_ = g_dbus_connection_add_filter(connection_, count_focus_change, new std::shared_ptr<ChangeSignal>(std::move(changes)),
                                           [](gpointer data) { delete static_cast<std::shared_ptr<ChangeSignal>*>(data); });
  }
  std::vector<Call> calls;
  auto add_match = [&](std::string rule) {
    // The daemon delivers broadcast signals only to connections with a matching rule, while
    // `RegisterEvent` below gets the applications to emit them; both are needed.
    calls.push_back(Call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                         g_variant_new("(s)", rule.c_str()), nullptr});
  };
  for (const char* state : kWatchedStates) {
    add_match(std::string("type='signal',interface='") + kEventObject + "',member='StateChanged',arg0='" + state + "'");
  }
  add_match(std::string("type='signal',interface='") + kEventObject + "',member='PropertyChange',arg0='accessible-name'");
  add_match(std::string("type='signal',interface='") + kEventFocus + "'");
  add_match("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'");
  for (const char* event : kWatchedEvents) {
    calls.push_back(Call{kRegistryName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
                         g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""), nullptr});
  }
  bool accepted = true;
  // Eight match rules and seven registrations make fifteen replies. One refusal gives false, yet
  // the accepted requests and the filter stay in place.
  for (const auto& reply : call_all(std::move(calls), timeout_ms)) accepted = accepted && reply.has_value();
  return accepted;
}

}  // namespace duz::desktop::x11::atspi
