#pragma once
// The injection operations on X11: window queries and safety tests, XTest for the modifier
// releases and the paste chord (each synthetic key noted in the injected-key ledger first),
// the refocus, and the clipboard through the stager. Stateless apart from what it is given;
// every call uses the calling thread's own connection.
#include <memory>

#include "desktop/clipboard.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/injection.hpp"

namespace duz::desktop::x11 {

// The window classes that never receive dictated text besides desktop and dock windows and
// windows without a class: terminals, where Ctrl+V does not paste.
bool is_terminal_class(std::string_view window_class);

// Whether process `pid` runs as root while this process does not; undetermined when its
// status cannot be read.
Integrity process_runs_higher(std::uint32_t pid, std::uint32_t our_euid);

class X11Injection final : public InjectionPlatform {
 public:
  X11Injection(std::shared_ptr<ClipboardStager> clipboard, std::shared_ptr<FocusPlatform> focus,
               std::shared_ptr<Clock> clock);

  std::optional<WindowHandle> foreground_window() override;
  tl::expected<TextTarget, std::string> probe_focused_text_target(std::optional<WindowHandle> own_widget) override;
  bool target_still_alive(const TextTarget& target) override;
  bool class_never_receives_text(WindowHandle window) override;
  Integrity runs_at_higher_integrity(WindowHandle window) override;
  bool foreground_required() override { return true; }
  void release_held_modifiers() override;
  void pause_for(Duration d) override;
  tl::expected<void, std::string> refocus_window(const TextTarget& target) override;
  tl::expected<StagedClipboard, std::string> stage_clipboard_text(const std::string& text) override;
  tl::expected<void, std::string> send_paste_chord() override;
  void schedule_clipboard_restore(StagedClipboard staged, std::string text) override;

 private:
  std::shared_ptr<ClipboardStager> clipboard_;
  std::shared_ptr<FocusPlatform> focus_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace duz::desktop::x11
