#pragma once
// What the core calls in the desktop integration subsystem: hotkeys, the paste-last chord,
// focus probing and text delivery, the foreground tracker, the pill's hit-testing and
// watchdog, and audio ducking. Records shared with it through the managed-state store
// (HitRegions, DismissArm, LastExternalForeground) are in core/shared_records.hpp.
// Tests use tests/fakes/core/fake_neighbours.hpp.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/channel.hpp"
#include "util/runtime.hpp"

namespace duz::core::services {

// A native window handle (an X window id here); 0 is no window.
using WindowHandle = std::int64_t;

// The focused control of another application.
struct TextTarget {
  WindowHandle hwnd = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
  std::string name;
  bool operator==(const TextTarget&) const = default;
};

enum class PillEvent { Revealed, Tick };

// What the window queries tell of a window: the thread and process it belongs to (the thread
// id is never 0 here) and its title: empty when it has none or it cannot be read, none when
// it is not valid text.
struct WindowInfo {
  std::uint32_t thread_id = 0;
  std::uint32_t process_id = 0;
  std::optional<std::string> title;
};

// The answer of one focus probe.
struct ProbeReport {
  bool foreground_accepts_text = false;
  std::optional<WindowHandle> foreground;
  std::optional<TextTarget> target;
  bool start_target_alive = false;
};

// Where the delivery job pastes.
namespace delivery_target {
struct Window {
  WindowHandle hwnd;
};
struct StartTarget {
  TextTarget target;
};
struct Foreground {};
}  // namespace delivery_target
using DeliveryTarget = std::variant<delivery_target::Window, delivery_target::StartTarget, delivery_target::Foreground>;

// Why text was not typed.
struct DeliveryError {
  enum class Kind { Unsafe, ClipboardUnavailable, ForegroundChanged, NoSafeDestination, NotRequested };
  Kind kind;
  std::string detail;  // the reason (Unsafe) or the clipboard error
  // ForegroundChanged: the window the text was meant for and the one in front at send time.
  WindowHandle expected_window = 0;
  std::optional<WindowHandle> current_window = std::nullopt;
  std::string text() const;  // "no safe destination", "delivery not requested", ...
};

// The delivery job's result: delivered, refused, or uncertain (it may have typed).
struct InjectOutcome {
  enum class Kind { Delivered, Refused, Uncertain };
  Kind kind = Kind::Delivered;
  std::optional<DeliveryError> refusal;  // Refused
  std::string message;                   // Uncertain: "paste chord failed: {}"
};

// The output volume saved while other audio is lowered: the output device's name and its
// channel volumes (the sound server's units, 65536 = 100 %), restored to that device exactly.
struct DuckedVolume {
  std::string sink;
  std::vector<std::uint32_t> channels;
  bool operator==(const DuckedVolume&) const = default;
};

// One empty signal of the paste-last chord.
struct PasteLastSignal {};

// What the pointer did on the tray icon.
enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };
using TrayIconHandler = std::function<void(const framework::AppHandle&, TrayIconEvent)>;

class DesktopService {
 public:
  virtual ~DesktopService() = default;

  // Hotkeys. `trigger_mode` is the wire name ("ptt", "vad", "toggle").
  virtual tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                          std::string_view trigger_mode) = 0;
  virtual std::string effective_hotkey(std::string_view hotkey, std::string_view trigger_mode) = 0;
  // Starts or stops a session as the toggle chord does; returns at once.
  virtual void toggle_recording(const framework::AppHandle& app) = 0;
  // Clears the flag that suppresses a second automatic start (stop and commit).
  virtual void clear_auto_start_pending() = 0;

  // The paste-last chord: the thread that turns signals into paste-last tasks, and the thread
  // of the Alt+Shift+Z hook, which sends into `sender` (filled once per process by setup).
  virtual void paste_last_bridge_thread(Receiver<PasteLastSignal> signals, framework::AppHandle app) = 0;
  virtual void paste_last_hook_thread(Sender<PasteLastSignal> sender) = 0;

  // Focus and delivery (blocking; run on the blocking pool).
  virtual tl::expected<TextTarget, std::string> probe_text_target(std::optional<WindowHandle> pill) = 0;
  // The text-target poller's probe: the same answer, which may be the last one given again
  // while the desktop reports nothing that could change it.
  virtual tl::expected<TextTarget, std::string> poll_text_target(std::optional<WindowHandle> pill) {
    return probe_text_target(pill);
  }
  // The poller's wait after a probe: `period` on `clock`, or, after an answer that only a change
  // the desktop reports can alter, until it reports one. A stop ends it at once.
  virtual void wait_for_next_poll(Clock& clock, Duration period, const WorkerStopFlag& stop) {
    stop.wait_until(clock, clock.now() + period);
  }
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // The window still exists and its thread can be read; none otherwise. A desktop without
  // window queries has seen no window.
  virtual std::optional<WindowInfo> window_info(WindowHandle) { return std::nullopt; }
  virtual ProbeReport probe_target_blocking(std::optional<WindowHandle> pill,
                                            const std::vector<std::optional<WindowHandle>>& discard_in,
                                            const std::vector<std::optional<WindowHandle>>& disqualify_start_in,
                                            const std::optional<TextTarget>& start_target) = 0;
  virtual InjectOutcome inject_text(const std::string& text, const DeliveryTarget& target) = 0;

  // Background loops that end when their flag is set.
  virtual void foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag stop) = 0;
  virtual void pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag stop) = 0;
  virtual void pill_watchdog(const framework::WindowRef& pill, PillEvent event) = 0;

  // The tray icon and menu, built once by setup; `on_icon_event` gets the icon's pointer events.
  virtual tl::expected<void, std::string> setup_tray(const framework::AppHandle& app, TrayIconHandler on_icon_event) = 0;
  // Brings the menu's check marks in line with the configuration; callable from any thread.
  virtual void resync_tray(const framework::AppHandle& app) = 0;
  // Rebuilds the microphone group from `devices`; runs on the window event loop.
  virtual void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices) = 0;

  // Audio ducking; failures are logged by the service, never returned.
  virtual void duck(const framework::AppHandle& app) = 0;
  virtual void restore(const framework::AppHandle& app) = 0;
};

}  // namespace duz::core::services
