/*
 * Implements the scripted platform fakes: an operation writes a line to its Calls log, then
 * returns what the test put in a field. FakeClipboard goes further and keeps a real state, so a
 * written text can be read back and failures can be counted down. The log strings are what tests
 * compare against, so their format is part of the contract. Calls and FakeClipboard lock their own
 * data; the scripted fields of the other fakes are read without a lock.
 */
#include "fake_desktop.hpp"

#include <fmt/format.h>

namespace duz::desktop::fakes {

void Calls::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}
// Returns a copy, so a test can inspect the log while other threads go on adding to it.
std::vector<std::string> Calls::all() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void Calls::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// ---- clipboard -----------------------------------------------------------------------------

void FakeClipboard::set_user_text(std::optional<std::string> text) {
  // Only text, hint and ownership change; pending failures, the size flag and the write count stay
  // as the test set them.
  std::lock_guard lock(mutex_);
  state_.text = std::move(text);
  state_.secret_hint = false;
  state_.ours = false;
}
FakeClipboard::State FakeClipboard::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}
void FakeClipboard::set(State s) {
  std::lock_guard lock(mutex_);
  state_ = std::move(s);
}
// Attempts at 100, 150 and 250 ms give 0, 50 and 150. The list is empty without a clock or before
// the first attempt.
std::vector<Millis> FakeClipboard::write_times() const {
  std::lock_guard lock(mutex_);
  std::vector<Millis> out;
  for (auto t : write_attempts_) out.push_back(std::chrono::duration_cast<Millis>(t - write_attempts_.front()));
  return out;
}

tl::expected<ClipboardText, ClipboardReadError> FakeClipboard::read_text() {
  calls.add("read");
  std::lock_guard lock(mutex_);
  // Scripted failures come first and each uses up one, then the size flag, then the missing text,
  // so a read can fail twice and succeed on the third call.
  if (state_.read_failures > 0) {
    --state_.read_failures;
    return tl::unexpected(ClipboardReadError{false, "owner did not answer"});
  }
  if (state_.too_large) return tl::unexpected(ClipboardReadError{false, "the clipboard's text is too large", true});
  if (!state_.text) return tl::unexpected(ClipboardReadError{true, {}});
  return ClipboardText{*state_.text, state_.secret_hint, state_.ours, 77};
}

tl::expected<void, std::string> FakeClipboard::write_text(const std::string& text, bool secret_hint,
                                                          std::optional<ClipboardStamp> claim_at) {
  calls.add(fmt::format("write:{}:{}{}", text, secret_hint ? "hint" : "plain", claim_at ? ":stamped" : ""));
  std::lock_guard lock(mutex_);
  // Noted before the failure check, so refused attempts count too and the spacing of retries can
  // be measured.
  if (clock_) write_attempts_.push_back(clock_->now());
  // With write_failures at 2, two calls fail and leave the old text in place; the third stores its
  // text and raises writes to 1.
  if (state_.write_failures > 0) {
    --state_.write_failures;
    return tl::unexpected(std::string("clipboard held by another program"));
  }
  state_.text = text;
  state_.secret_hint = secret_hint;
  state_.ours = true;
  ++state_.writes;
  return {};
}

tl::expected<void, std::string> FakeClipboard::clear(std::optional<ClipboardStamp>) {
  calls.add("clear");
  std::lock_guard lock(mutex_);
  state_.text.reset();
  state_.ours = false;
  return {};
}

// ---- injection -----------------------------------------------------------------------------

namespace {
std::string show(std::optional<WindowHandle> w) { return w ? std::to_string(*w) : "none"; }
}  // namespace

std::optional<WindowHandle> FakeInjection::foreground_window() {
  std::optional<WindowHandle> answer;
  if (!foregrounds.empty()) {
    answer = foregrounds.front();
    // The last entry is never removed: a queue of 5, 6 answers 5, 6, 6 and so on, while an empty
    // queue answers none.
    if (foregrounds.size() > 1) foregrounds.pop_front();
  }
  calls.add("foreground_window=" + show(answer));
  return answer;
}
tl::expected<TextTarget, std::string> FakeInjection::probe_focused_text_target(std::optional<WindowHandle> own_widget) {
  calls.add("probe_focused_text_target:" + show(own_widget));
  return probe;
}
bool FakeInjection::target_still_alive(const TextTarget& target) {
  calls.add("target_still_alive:" + std::to_string(target.hwnd));
  return alive;
}
bool FakeInjection::class_never_receives_text(WindowHandle window) {
  calls.add("class_never_receives_text:" + std::to_string(window));
  // Despite its name, refused_classes is matched against window handles, not class names.
  return std::find(refused_classes.begin(), refused_classes.end(), window) != refused_classes.end();
}
Integrity FakeInjection::runs_at_higher_integrity(WindowHandle window) {
  calls.add("runs_at_higher_integrity:" + std::to_string(window));
  return integrity;
}
bool FakeInjection::foreground_required() {
  calls.add("foreground_required");
  return require_foreground;
}
void FakeInjection::release_held_modifiers() { calls.add("release_held_modifiers"); }
void FakeInjection::pause_for(Duration d) {
  // Only logged, not slept, so a pause of 250 ms costs a test no time and shows as
  // "pause_for:250".
  calls.add(fmt::format("pause_for:{}", std::chrono::duration_cast<Millis>(d).count()));
}
tl::expected<void, std::string> FakeInjection::refocus_window(const TextTarget& target) {
  calls.add("refocus_window:" + std::to_string(target.hwnd));
  return {};
}
tl::expected<StagedClipboard, std::string> FakeInjection::stage_clipboard_text(const std::string& text) {
  calls.add("stage_clipboard_text:" + text);
  // The answer is scripted and no FakeClipboard is touched, so a test that checks clipboard
  // content must do so elsewhere.
  return staging;
}
tl::expected<void, std::string> FakeInjection::send_paste_chord() {
  calls.add("send_paste_chord");
  return chord;
}
void FakeInjection::schedule_clipboard_restore(StagedClipboard, std::string text) {
  calls.add("schedule_clipboard_restore:" + text);
}

// ---- focus ---------------------------------------------------------------------------------

std::optional<WindowHandle> FakeFocus::foreground_window() {
  calls.add("foreground_window");
  return foreground;
}
std::optional<WindowOwner> FakeFocus::window_owner(WindowHandle) {
  calls.add("window_owner");
  return owner;
}
tl::expected<std::optional<AccessibleNode>, std::string> FakeFocus::focused_node(std::uint32_t pid) {
  calls.add("focused_node:" + std::to_string(pid));
  return node;
}

bool FakeFocus::wait_for_change(Instant deadline, const WorkerStopFlag&) {
  // Without a clock the deadline is measured from the zero Instant. A deadline already past logs a
  // negative number.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - (clock ? clock->now() : Instant{}));
  calls.add("wait_for_change:" + std::to_string(left.count()));
  return hears;
}

// ---- hotkeys -------------------------------------------------------------------------------

void FakeHotkeyActions::emit_bool(std::string_view event, bool value) {
  calls.add(fmt::format("{}={}", event, value));
}
void FakeHotkeyActions::capture_text_target() { calls.add("capture"); }
void FakeHotkeyActions::spawn_start(bool auto_stop) { calls.add(auto_stop ? "vad_start_task" : "ptt_start_task"); }
void FakeHotkeyActions::spawn_release() { calls.add("ptt_release_task"); }
void FakeHotkeyActions::toggle_recording() { calls.add("toggle_recording"); }
void FakeHotkeyActions::auto_start_pressed() { calls.add("hotkey_auto_start"); }
void FakeHotkeyActions::spawn_paste_last() { calls.add("paste_last_task"); }

void FakeHookThreads::start_ctrl_win(Sender<bool> sender) {
  calls.add("start_ctrl_win");
  // No thread is started. The sender is kept so that the test can feed key states through it; a
  // second start replaces it.
  ctrl_win = std::move(sender);
}
void FakeHookThreads::start_right_alt(Sender<bool> sender) {
  calls.add("start_right_alt");
  right_alt = std::move(sender);
}

}  // namespace duz::desktop::fakes
