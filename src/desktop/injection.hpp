#pragma once
// Text delivery: the twelve desktop operations it needs (`InjectionPlatform`), the probe job
// that gathers what the core's route choice needs, the delivery sequence and the mapping of a
// delivery job that died. Nothing is typed key by key: the transcript is staged on the
// clipboard, the destination is checked again, the paste chord is sent and the previous
// clipboard text is given back later. Log target "vozozivorize_dod::injection".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "desktop/clipboard.hpp"
#include "util/clock.hpp"

namespace duz::desktop {

using core::services::DeliveryError;
using core::services::DeliveryTarget;
using core::services::InjectOutcome;
using core::services::ProbeReport;
using core::services::TextTarget;
using core::services::WindowHandle;

inline constexpr std::string_view kInjectionLog = "vozozivorize_dod::injection";

enum class Integrity : std::uint8_t { Higher, NotHigher, Undetermined };

class InjectionPlatform {
 public:
  virtual ~InjectionPlatform() = default;
  virtual std::optional<WindowHandle> foreground_window() = 0;
  virtual tl::expected<TextTarget, std::string> probe_focused_text_target(std::optional<WindowHandle> own_widget) = 0;
  virtual bool target_still_alive(const TextTarget& target) = 0;
  virtual bool class_never_receives_text(WindowHandle window) = 0;
  virtual Integrity runs_at_higher_integrity(WindowHandle window) = 0;
  virtual bool foreground_required() = 0;
  virtual void release_held_modifiers() = 0;
  virtual void pause_for(Duration d) = 0;
  virtual tl::expected<void, std::string> refocus_window(const TextTarget& target) = 0;
  virtual tl::expected<StagedClipboard, std::string> stage_clipboard_text(const std::string& text) = 0;
  virtual tl::expected<void, std::string> send_paste_chord() = 0;
  virtual void schedule_clipboard_restore(StagedClipboard staged, std::string text) = 0;
};

inline constexpr std::string_view kNoForeground = "no window holds the foreground";
inline constexpr std::string_view kClassRefused = "its window class never receives dictated text";
inline constexpr std::string_view kHigherIntegrity = "it runs at a higher integrity level than we do";

ProbeReport probe_target_blocking(InjectionPlatform& platform, std::optional<WindowHandle> own_widget,
                                  const std::vector<std::optional<WindowHandle>>& excluded_windows,
                                  const std::vector<std::optional<WindowHandle>>& own_windows,
                                  const std::optional<TextTarget>& start_target);

InjectOutcome inject_text(InjectionPlatform& platform, std::string text, const DeliveryTarget& target);
InjectOutcome deliver_by_paste(InjectionPlatform& platform, std::string text, std::optional<WindowHandle> destination);

// The paste chord's four key events, in order: Ctrl down, V down, V up, Ctrl up. `send` sends
// one (false: it was not sent); the first failure stops the chord and the keys it had pressed
// are released again, V before Ctrl, so a partial chord leaves no key of ours down. The error
// counts the events sent ("paste chord: SendInput sent 2/4").
enum class PasteKey : std::uint8_t { Ctrl, V };
tl::expected<void, std::string> send_paste_keys(const std::function<bool(PasteKey key, bool down)>& send);

// The outcome constructors.
InjectOutcome refused(DeliveryError error);
InjectOutcome uncertain(std::string message);

}  // namespace duz::desktop
