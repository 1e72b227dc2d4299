#pragma once
// The focus probe: does the foreground window have a focused, editable text control where
// pasted text will land? Answered from the window system (foreground window, its client and
// process) and the accessibility tree (the focused node of that process), described as a
// `TextTarget` or one sentence saying why there is none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

using core::services::TextTarget;
using core::services::WindowHandle;

inline constexpr std::string_view kNoActiveWindow = "No active window found";
inline constexpr std::string_view kWidgetFocused = "The voice widget is focused, not a text field";
inline constexpr std::string_view kCannotInspect = "Could not inspect the active window";
inline constexpr std::string_view kNotEditable = "The active window does not expose an editable text cursor";
inline constexpr std::string_view kDefaultTargetName = "Active text field";

// What a control is, as the probe's rules see it.
enum class ControlKind : std::uint8_t { Edit, Document, Other };

// The focused accessible node of an application.
struct AccessibleNode {
  std::optional<std::string> name;  // none when it cannot be read
  ControlKind kind = ControlKind::Other;
  bool enabled = true;
  bool read_only = false;          // not editable, or marked read-only
  bool has_text = false;           // the text interface
  bool has_caret = false;          // a caret offset inside the text
  bool has_editable_text = false;  // the editable-text interface
  std::optional<WindowHandle> native_window;
};

struct WindowOwner {
  std::uint32_t thread_id = 0;  // a non-zero stand-in: the client's resource base
  std::uint32_t process_id = 0;
};

class FocusPlatform {
 public:
  virtual ~FocusPlatform() = default;
  virtual std::optional<WindowHandle> foreground_window() = 0;
  virtual std::optional<WindowOwner> window_owner(WindowHandle window) = 0;
  // The focused node inside process `pid`: none when nothing is focused there, an error when
  // the accessibility tree cannot be asked (no bus, a time-out).
  virtual tl::expected<std::optional<AccessibleNode>, std::string> focused_node(std::uint32_t pid) = 0;
  // A count that moves whenever the desktop reports something that could change a focused
  // node's answer (the focus moving, a control's states or name, an application leaving); none
  // while the platform cannot tell, and then every answer has to be asked for afresh.
  virtual std::optional<std::uint64_t> focus_changes() { return std::nullopt; }
  // Blocks until the desktop reports something that could change a probe's answer (the
  // foreground moving, or a report that moves focus_changes), `deadline` passes or `stop` is
  // set; true then. False at once when the platform cannot hear the foreground move (or has
  // only begun to listen), and the caller keeps its rhythm instead.
  virtual bool wait_for_change(Instant deadline, const WorkerStopFlag& stop) {
    (void)deadline;
    (void)stop;
    return false;
  }
};

// The caret test: a text interface with a caret, editable.
bool has_editable_caret(const AccessibleNode& node);
// The element test without a caret.
bool element_is_editable(const AccessibleNode& node, std::optional<WindowHandle> own_widget);
// The node's name, or "Active text field" when it is missing, empty or only white space.
std::string target_name(const AccessibleNode& node);

tl::expected<TextTarget, std::string> probe_text_target(FocusPlatform& platform, std::optional<WindowHandle> own_widget);

// How long the text-target poller may go on with an answer nothing has reported a change to:
// a toolkit that reports no focus changes at all is asked again this often.
inline constexpr Millis kPollReuseLimit{10000};

// The text-target poller's probe. It asks the same question every 300 ms, and on a desktop at
// rest the answer does not change, while each accessibility question wakes the focused
// application and the bus: the foreground window is read on every probe, but its owner is asked
// once per foreground window, and the focused node's answer is given again while the platform
// counts no change since it was asked (never longer than `kPollReuseLimit`, and never an
// error). The probes of a session start and of a delivery stay fresh: they use
// `probe_text_target`.
//
// Between probes the poller waits in `wait`. After a refusal that only a reported change can
// alter (no foreground window, the pill in front, a focused control that takes no text, on a
// platform that counts changes) there is nothing to ask until the platform reports one: the
// wait lasts until then, or until the answer would be asked afresh anyway (`kPollReuseLimit`).
// After a target (announced on every probe) or any other answer it lasts `period`.
class PollingProbe {
 public:
  PollingProbe(FocusPlatform& platform, std::shared_ptr<Clock> clock);
  tl::expected<TextTarget, std::string> probe(std::optional<WindowHandle> own_widget);
  void wait(Duration period, const WorkerStopFlag& stop);

 private:
  struct Known {
    std::optional<WindowHandle> window;  // the foreground window the rest was asked for
    WindowOwner owner;
    Instant owner_at{};
    std::optional<std::uint64_t> changes;  // the count before the node was asked
    // The platform's last answer (an error is never kept); inside, none: nothing was focused.
    std::optional<std::optional<AccessibleNode>> node;
    Instant node_at{};
    // Until when the last answer is one that only a reported change can alter; none otherwise.
    std::optional<Instant> quiet_until;
  };
  tl::expected<TextTarget, std::string> probe_known(Known& known, std::optional<WindowHandle> own_widget, Instant now);
  FocusPlatform& platform_;
  std::shared_ptr<Clock> clock_;
  RecoveringMutex<Known> known_;
};

}  // namespace duz::desktop
