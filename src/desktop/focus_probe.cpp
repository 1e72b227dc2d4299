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

tl::expected<TextTarget, std::string> probe_text_target(FocusPlatform& platform, std::optional<WindowHandle> own_widget) {
  auto foreground = platform.foreground_window();
  if (!foreground) return tl::unexpected(std::string(kNoActiveWindow));
  if (own_widget && *own_widget == *foreground) return tl::unexpected(std::string(kWidgetFocused));
  auto owner = platform.window_owner(*foreground);
  if (!owner || owner->thread_id == 0) return tl::unexpected(std::string(kCannotInspect));
  auto node = platform.focused_node(owner->process_id);
  if (!node || !*node) return tl::unexpected(std::string(kNotEditable));
  if (!has_editable_caret(**node) && !element_is_editable(**node, own_widget)) {
    return tl::unexpected(std::string(kNotEditable));
  }
  return TextTarget{*foreground, owner->thread_id, owner->process_id, target_name(**node)};
}

}  // namespace duz::desktop
