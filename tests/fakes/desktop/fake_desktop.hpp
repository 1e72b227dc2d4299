#pragma once
// Fakes of the desktop's platform layers. Each records its calls by name, in order, and
// answers from fields the test sets.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/hotkey.hpp"
#include "desktop/injection.hpp"

namespace duz::desktop::fakes {

// Polls `pred` every 10 ms for up to `limit_ms`.
template <typename Pred>
bool eventually(Pred pred, int limit_ms = 5000) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class Calls {
 public:
  void add(std::string call);
  std::vector<std::string> all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The clipboard: a text (or nothing), its hint, whether we own it; reads and writes can be
// made to fail a number of times.
class FakeClipboard final : public ClipboardLayer {
 public:
  struct State {
    std::optional<std::string> text;
    bool secret_hint = false;
    bool ours = false;
    int read_failures = 0;   // next reads that fail
    int write_failures = 0;  // next writes that fail
    int writes = 0;
    bool too_large = false;  // reads find a text above the cap
  };
  Calls calls;
  explicit FakeClipboard(std::shared_ptr<Clock> clock = nullptr) : clock_(std::move(clock)) {}
  void set_user_text(std::optional<std::string> text);  // another program copied
  State state() const;
  void set(State s);
  std::vector<Millis> write_times() const;  // since the first write attempt

  tl::expected<ClipboardText, ClipboardReadError> read_text() override;
  tl::expected<void, std::string> write_text(const std::string& text, bool secret_hint,
                                             std::optional<ClipboardStamp> claim_at) override;
  tl::expected<void, std::string> clear(std::optional<ClipboardStamp> claim_at) override;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<Instant> write_attempts_;
};

// The twelve operations, scripted; every call is recorded with its argument.
class FakeInjection final : public InjectionPlatform {
 public:
  Calls calls;
  std::deque<std::optional<WindowHandle>> foregrounds;  // answered in turn; the last one repeats
  tl::expected<TextTarget, std::string> probe = tl::unexpected(std::string("No active window found"));
  bool alive = true;
  std::vector<WindowHandle> refused_classes;
  Integrity integrity = Integrity::NotHigher;
  bool require_foreground = true;
  tl::expected<StagedClipboard, std::string> staging = StagedClipboard{};
  tl::expected<void, std::string> chord;

  std::optional<WindowHandle> foreground_window() override;
  tl::expected<TextTarget, std::string> probe_focused_text_target(std::optional<WindowHandle> own_widget) override;
  bool target_still_alive(const TextTarget& target) override;
  bool class_never_receives_text(WindowHandle window) override;
  Integrity runs_at_higher_integrity(WindowHandle window) override;
  bool foreground_required() override;
  void release_held_modifiers() override;
  void pause_for(Duration d) override;
  tl::expected<void, std::string> refocus_window(const TextTarget& target) override;
  tl::expected<StagedClipboard, std::string> stage_clipboard_text(const std::string& text) override;
  tl::expected<void, std::string> send_paste_chord() override;
  void schedule_clipboard_restore(StagedClipboard staged, std::string text) override;
};

class FakeFocus final : public FocusPlatform {
 public:
  Calls calls;
  std::optional<WindowHandle> foreground;
  std::optional<WindowOwner> owner = WindowOwner{0x400000, 4242};
  tl::expected<std::optional<AccessibleNode>, std::string> node = std::optional<AccessibleNode>{};
  std::optional<std::uint64_t> changes;  // none: the platform cannot tell
  // Whether the platform hears the foreground move; its waits are logged as
  // "wait_for_change:<ms to the deadline on `clock`>" and end at once.
  bool hears = false;
  std::shared_ptr<Clock> clock;

  std::optional<WindowHandle> foreground_window() override;
  std::optional<WindowOwner> window_owner(WindowHandle window) override;
  tl::expected<std::optional<AccessibleNode>, std::string> focused_node(std::uint32_t pid) override;
  std::optional<std::uint64_t> focus_changes() override { return changes; }
  bool wait_for_change(Instant deadline, const WorkerStopFlag& stop) override;
};

class FakeHotkeyActions final : public HotkeyActions {
 public:
  Calls calls;
  void emit_bool(std::string_view event, bool value) override;
  void capture_text_target() override;
  void spawn_start(bool auto_stop) override;
  void spawn_release() override;
  void toggle_recording() override;
  void auto_start_pressed() override;
  void spawn_paste_last() override;
};

class FakeHookThreads final : public HookThreads {
 public:
  Calls calls;
  std::optional<Sender<bool>> ctrl_win, right_alt;
  void start_ctrl_win(Sender<bool> sender) override;
  void start_right_alt(Sender<bool> sender) override;
};

}  // namespace duz::desktop::fakes
