#pragma once
// A private client of the accessibility bus, spoken to in its D-Bus protocol with GDBus.
//
// libatspi is one process-wide client that is not thread-safe, and in a GTK process the
// toolkit's accessibility bridge already drives it from the window thread; a second user on
// another thread corrupts its heap. This client shares nothing with it: its own connection and
// its own main context, on which it waits for its replies. One thread at a time may use it.
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace duz::desktop::x11::atspi {

inline constexpr const char* kRegistryName = "org.a11y.atspi.Registry";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";

// The protocol's numbers (roles and states are its enumerations' values).
inline constexpr std::uint32_t kRolePasswordText = 40;
inline constexpr std::uint32_t kRoleSpinButton = 52;
inline constexpr std::uint32_t kRoleText = 61;
inline constexpr std::uint32_t kRoleEntry = 79;
inline constexpr std::uint32_t kRoleDocumentFrame = 82;
inline constexpr std::uint32_t kRoleDocumentSpreadsheet = 92;
inline constexpr std::uint32_t kRoleDocumentPresentation = 93;
inline constexpr std::uint32_t kRoleDocumentText = 94;
inline constexpr std::uint32_t kRoleDocumentWeb = 95;
inline constexpr std::uint32_t kRoleDocumentEmail = 96;
inline constexpr int kStateEditable = 7;
inline constexpr int kStateEnabled = 8;
inline constexpr int kStateFocused = 12;
inline constexpr int kStateSensitive = 24;
inline constexpr int kStateReadOnly = 43;
inline constexpr std::int32_t kMatchAll = 1;
inline constexpr std::int32_t kMatchNone = 3;
inline constexpr std::uint32_t kSortCanonical = 1;

// An accessible object: the bus name of its application and its object path.
struct ObjectRef {
  std::string bus;
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct CallError {
  bool timeout = false;  // no answer in time: the peer is stopped or stuck
  std::string message;
};
using Reply = tl::expected<Variant, CallError>;

struct Call {
  std::string bus;
  std::string path;
  const char* interface;
  const char* method;
  GVariant* args = nullptr;  // floating; the call takes it
  const char* reply_type = nullptr;
};

// A state set as the protocol sends it: two 32-bit words, state n at bit n % 32 of word n / 32.
bool has_state(GVariant* words, int state);

// A count of reports that also makes a descriptor readable with each one, so that a thread
// blocked on other descriptors (its X connection) wakes for a report too.
struct ChangeSignal {
  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;
  void note();
  // Empties the descriptor (the count stays).
  void drain();
  std::atomic<std::uint64_t> count{0};
  int fd = -1;  // an event descriptor; -1 when none could be made (nobody is woken then)
};

class Bus {
 public:
  // A connection to the accessibility bus, whose address is AT_SPI_BUS_ADDRESS or else the
  // session bus's launcher's answer (waited for at most `lookup_timeout_ms`).
  static tl::expected<std::unique_ptr<Bus>, std::string> open(int lookup_timeout_ms);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  bool closed() const;
  // Sends every call at once and waits for all their replies (each within `timeout_ms`):
  // the round trips to one application overlap instead of adding up.
  std::vector<Reply> call_all(std::vector<Call> calls, int timeout_ms);
  // Counts in `changes` every report of the desktop's applications that could change what a
  // focus probe finds: the focus moving, a control becoming editable, enabled or read-only or
  // losing it, a control's name, an application leaving the bus. Applications send only what
  // some listener has asked the registry for, so this asks for those; true once every request
  // was accepted. The counting runs on GDBus's own thread, with no main loop of ours.
  bool watch_focus_changes(std::shared_ptr<ChangeSignal> changes, int timeout_ms);

 private:
  Bus(GDBusConnection* connection, GMainContext* context) : connection_(connection), context_(context) {}
  GDBusConnection* connection_;
  GMainContext* context_;
  guint filter_ = 0;
};

}  // namespace duz::desktop::x11::atspi
