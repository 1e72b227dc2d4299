#include "desktop/focus_probe.hpp"

#include "util/unicode.hpp"

namespace duz::desktop {

bool has_editable_caret(const AccessibleNode& node) {
  return node.enabled && node.has_text && node.has_caret && !node.read_only;
}

bool element_is_editable(const AccessibleNode& node, std::optional<WindowHandle> own_widget) {
  if (own_widget && node.native_window && *node.native_window == *own_widget) return false;
  if (!node.enabled) return false;
  bool text_control = node.kind == ControlKind::Edit || node.kind == ControlKind::Document;
  // The text pattern's answer, then the value pattern's, decide before the control type does.
  if (node.has_text || node.has_editable_text) return !node.read_only;
  return text_control && !node.read_only;
}

std::string target_name(const AccessibleNode& node) {
  if (!node.name || unicode::trim(*node.name).empty()) return std::string(kDefaultTargetName);
  return *node.name;
}

namespace {

// The verdict on a focused node found for `owner`'s window `foreground`.
tl::expected<TextTarget, std::string> judged(const tl::expected<std::optional<AccessibleNode>, std::string>& node,
                                             WindowHandle foreground, const WindowOwner& owner,
                                             std::optional<WindowHandle> own_widget) {
  if (!node || !*node) return tl::unexpected(std::string(kNotEditable));
  if (!has_editable_caret(**node) && !element_is_editable(**node, own_widget)) {
    return tl::unexpected(std::string(kNotEditable));
  }
  return TextTarget{foreground, owner.thread_id, owner.process_id, target_name(**node)};
}

}  // namespace

tl::expected<TextTarget, std::string> probe_text_target(FocusPlatform& platform, std::optional<WindowHandle> own_widget) {
  auto foreground = platform.foreground_window();
  if (!foreground) return tl::unexpected(std::string(kNoActiveWindow));
  if (own_widget && *own_widget == *foreground) return tl::unexpected(std::string(kWidgetFocused));
  auto owner = platform.window_owner(*foreground);
  if (!owner || owner->thread_id == 0) return tl::unexpected(std::string(kCannotInspect));
  return judged(platform.focused_node(owner->process_id), *foreground, *owner, own_widget);
}

PollingProbe::PollingProbe(FocusPlatform& platform, std::shared_ptr<Clock> clock)
    : platform_(platform), clock_(std::move(clock)), known_("text-target poll") {}

tl::expected<TextTarget, std::string> PollingProbe::probe(std::optional<WindowHandle> own_widget) {
  // What was known is only a shortcut: a poisoned lock starts from nothing.
  auto known = known_.lock_quiet();
  if (known.was_poisoned()) *known = Known{};
  const Instant now = clock_->now();
  auto answer = probe_known(*known, own_widget, now);
  known->quiet_until.reset();
  if (!answer) {
    const std::string& why = answer.error();
    // Only the foreground moving can change these; the platform hears of that.
    if (why == kNoActiveWindow || why == kWidgetFocused) known->quiet_until = now + kPollReuseLimit;
    // A control that takes no text, as the platform answered (not an error) while it counts the
    // reports that could change it: asked afresh at the reuse limit anyway.
    if (why == kNotEditable && known->node && known->changes) {
      known->quiet_until = std::min(known->node_at, known->owner_at) + kPollReuseLimit;
    }
  }
  return answer;
}

void PollingProbe::wait(Duration period, const WorkerStopFlag& stop) {
  std::optional<Instant> until = known_.lock_quiet()->quiet_until;
  if (until && *until > clock_->now() && platform_.wait_for_change(*until, stop)) return;
  stop.wait_until(*clock_, clock_->now() + period);
}

tl::expected<TextTarget, std::string> PollingProbe::probe_known(Known& known, std::optional<WindowHandle> own_widget,
                                                                Instant now) {
  auto foreground = platform_.foreground_window();
  if (!foreground) {
    known = Known{};
    return tl::unexpected(std::string(kNoActiveWindow));
  }
  if (own_widget && *own_widget == *foreground) return tl::unexpected(std::string(kWidgetFocused));
  if (known.window != *foreground || now - known.owner_at >= kPollReuseLimit) {
    known = Known{};
    auto owner = platform_.window_owner(*foreground);
    if (!owner || owner->thread_id == 0) return tl::unexpected(std::string(kCannotInspect));
    known.window = *foreground;
    known.owner = *owner;
    known.owner_at = now;
  }
  auto changes = platform_.focus_changes();
  bool current = known.node && changes && known.changes == changes && now - known.node_at < kPollReuseLimit;
  if (!current) {
    // The count is read before the question: a change reported while it is answered makes the
    // next probe ask again.
    auto answer = platform_.focused_node(known.owner.process_id);
    known.changes = changes;
    known.node_at = now;
    known.node.reset();
    if (!answer) return judged(answer, *foreground, known.owner, own_widget);
    known.node = std::move(*answer);
  }
  return judged(*known.node, *foreground, known.owner, own_widget);
}

}  // namespace duz::desktop
