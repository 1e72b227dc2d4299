/*
 * Delivers text by putting it on the clipboard and sending Ctrl+V to the foreground window. The
 * window is judged before the clipboard is touched and again once the text is staged, since the
 * foreground can move in between. A refusal means no paste key was sent; an uncertain outcome
 * means the chord failed part way or could not be confirmed. inject_text picks the destination and
 * logs the outcome, while probe_target_blocking only gathers what a caller needs to choose one.
 */
#include "desktop/injection.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace duz::desktop {

using Kind = DeliveryError::Kind;

namespace {

// Empty entries match nothing.
bool in_list(WindowHandle window, const std::vector<std::optional<WindowHandle>>& list) {
  return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry && *entry == window; });
}

InjectOutcome unsafe(std::string_view reason) { return refused(DeliveryError{Kind::Unsafe, std::string(reason)}); }

// The class and integrity checks of one window; none when it may receive the text.
std::optional<InjectOutcome> window_refusal(InjectionPlatform& platform, WindowHandle window) {
  // The class is asked first, so a window that fails both checks is reported as kClassRefused.
  // Only the answer Higher refuses; any other integrity answer lets the window pass.
  if (platform.class_never_receives_text(window)) return unsafe(kClassRefused);
  if (platform.runs_at_higher_integrity(window) == Integrity::Higher) return unsafe(kHigherIntegrity);
  return std::nullopt;
}

}  // namespace

tl::expected<void, std::string> send_paste_keys(const std::function<bool(PasteKey, bool)>& send) {
  constexpr std::array<std::pair<PasteKey, bool>, 4> chord{
      {{PasteKey::Ctrl, true}, {PasteKey::V, true}, {PasteKey::V, false}, {PasteKey::Ctrl, false}}};
  // Counts the accepted events and so tells which keys are still down. If the third event fails,
  // `sent` is 2: V and then Ctrl are released and the error reads 2/4. With 3 only Ctrl is
  // released, with 0 nothing.
  std::size_t sent = 0;
  while (sent < chord.size() && send(chord[sent].first, chord[sent].second)) ++sent;
  if (sent == chord.size()) return {};
  // Ctrl is down from the first event on, V between the second and the third.
  if (sent == 2) (void)send(PasteKey::V, false);
  if (sent >= 1) (void)send(PasteKey::Ctrl, false);
  return tl::unexpected(fmt::format("paste chord: SendInput sent {}/{}", sent, chord.size()));
}

// Fills `refusal`, which inject_text dereferences unchecked for this kind.
InjectOutcome refused(DeliveryError error) {
  return InjectOutcome{InjectOutcome::Kind::Refused, std::move(error), {}};
}

InjectOutcome uncertain(std::string message) {
  return InjectOutcome{InjectOutcome::Kind::Uncertain, std::nullopt, std::move(message)};
}

ProbeReport probe_target_blocking(InjectionPlatform& platform, std::optional<WindowHandle> own_widget,
                                  const std::vector<std::optional<WindowHandle>>& excluded_windows,
                                  const std::vector<std::optional<WindowHandle>>& own_windows,
                                  const std::optional<TextTarget>& start_target) {
  ProbeReport report;
  if (auto target = platform.probe_focused_text_target(own_widget); target) {
    // A target in an excluded window is dropped without a log line; the report then looks the same
    // as after a failed probe.
    if (!in_list(target->hwnd, excluded_windows)) report.target = std::move(*target);
  } else {
    DUZ_DEBUG(kInjectionLog, "inject: caret probe failed ({})", target.error());
  }
  // The start target is held against `own_windows`, not the excluded list, and the platform is
  // asked only if it passes.
  report.start_target_alive = start_target && !in_list(start_target->hwnd, own_windows) &&
                              platform.target_still_alive(*start_target);
  report.foreground = platform.foreground_window();
  // Judges the class alone; the integrity check is left to deliver_by_paste.
  report.foreground_accepts_text = report.foreground && !platform.class_never_receives_text(*report.foreground);
  return report;
}

InjectOutcome deliver_by_paste(InjectionPlatform& platform, std::string text, std::optional<WindowHandle> destination) {
  // Must come first: a modifier still held from the hotkey would alter the chord, Shift for
  // instance making it Ctrl+Shift+V.
  platform.release_held_modifiers();
  auto candidate = destination ? destination : platform.foreground_window();
  if (!candidate) {
    if (platform.foreground_required()) return unsafe(kNoForeground);
  } else if (auto refusal = window_refusal(platform, *candidate)) {
    return *refusal;
  }

  // `text` is passed without a move because scheduling the restore needs it again.
  auto staged = platform.stage_clipboard_text(text);
  if (!staged) return refused(DeliveryError{Kind::ClipboardUnavailable, staged.error()});

  auto now = platform.foreground_window();
  std::optional<InjectOutcome> late_refusal;
  if (destination) {
    // An absent foreground also counts as changed. If the window is still the destination, the
    // checks made above cover it and are not repeated.
    if (now != destination) {
      DeliveryError error{Kind::ForegroundChanged, {}};
      error.expected_window = *destination;
      error.current_window = now;
      late_refusal = refused(std::move(error));
    }
  } else if (now) {
    // Without a destination the foreground may move to another window; whichever is there now has
    // to pass the checks itself.
    late_refusal = window_refusal(platform, *now);
  } else if (platform.foreground_required()) {
    late_refusal = unsafe(kNoForeground);
  }
  if (late_refusal) {
    // The clipboard already holds the text, so the early return must hand back the user's contents
    // as well.
    platform.schedule_clipboard_restore(std::move(*staged), std::move(text));
    return *late_refusal;
  }

  auto sent = platform.send_paste_chord();
  // Scheduled after the chord, whether or not it worked, because the receiving window reads the
  // clipboard only once the keys reach it.
  platform.schedule_clipboard_restore(std::move(*staged), std::move(text));
  if (sent) return InjectOutcome{};
  return uncertain(fmt::format("paste chord failed: {}", sent.error()));
}

InjectOutcome inject_text(InjectionPlatform& platform, std::string text, const DeliveryTarget& target) {
  // Counted now, as `text` is moved away before the log line.
  std::size_t chars = unicode::char_count(text);
  InjectOutcome outcome;
  if (auto* window = std::get_if<core::services::delivery_target::Window>(&target)) {
    outcome = deliver_by_paste(platform, std::move(text), window->hwnd);
  } else if (auto* start = std::get_if<core::services::delivery_target::StartTarget>(&target)) {
    platform.pause_for(Millis(30));
    (void)platform.refocus_window(start->target);
    // The result of the refocus can be ignored: if the window did not come forward, the foreground
    // comparison in here refuses the delivery.
    outcome = deliver_by_paste(platform, std::move(text), start->target.hwnd);
  } else {
    outcome = deliver_by_paste(platform, std::move(text), std::nullopt);
  }
  switch (outcome.kind) {
    case InjectOutcome::Kind::Delivered: DUZ_INFO(kInjectionLog, "inject: delivered by paste ({} chars)", chars); break;
    case InjectOutcome::Kind::Refused:
      if (outcome.refusal->kind == Kind::ClipboardUnavailable) {
        DUZ_WARN(kInjectionLog, "inject aborted: {}", outcome.refusal->text());
      } else {
        DUZ_INFO(kInjectionLog, "inject aborted: {}", outcome.refusal->text());
      }
      break;
    case InjectOutcome::Kind::Uncertain:
      DUZ_WARN(kInjectionLog, "inject failed, outcome uncertain: {}", outcome.message);
      break;
  }
  return outcome;
}

}  // namespace duz::desktop
