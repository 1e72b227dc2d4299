#pragma once
// Windows by label. A host (headless or GTK) owns every window; callers hold shared
// references and ask for operations, which the host carries out on its event loop. Every
// operation answers success or the host's error text; callers that are not commands drop
// failures, commands hand the text to the page.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace duz::framework {

using WindowResult = tl::expected<void, std::string>;

// What a window is created from. Sizes are logical pixels; `position` none means centred.
struct WindowDescription {
  std::string label;
  std::string page = "index.html";  // an asset of the embedded table
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<std::pair<double, double>> position;  // none: centred
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the focus when shown
  // Placed by the program itself, outside the window manager (no frame, never focused by it):
  // a frame would not carry the window's input shape, so click-through would stop at it.
  bool override_redirect = false;
  // A window placed by the program whose declared position lies off the primary monitor starts
  // at the monitor's bottom centre, this far above its bottom edge.
  double bottom_margin = 0;
  std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA for the window and its page
};

// A window's outer frame in physical pixels.
struct PhysicalFrame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

enum class PageLoadPhase { Started, Finished };

// Events of one window delivered to its handlers on the event loop's thread.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
  Kind kind;
  // Set by a CloseRequested handler to keep the window open.
  bool* prevent_close = nullptr;
  void prevent() const {
    if (prevent_close) *prevent_close = true;
  }
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual WindowResult show() = 0;
  virtual WindowResult hide() = 0;
  virtual WindowResult set_focus() = 0;
  virtual WindowResult unminimize() = 0;
  virtual tl::expected<bool, std::string> is_visible() const = 0;
  virtual tl::expected<bool, std::string> is_minimized() const = 0;
  // Runs a script in the window's page; nothing comes back.
  virtual WindowResult eval(std::string_view script) = 0;
  // Moves and resizes in one native call, keeping the z-order and not taking the focus.
  virtual WindowResult set_frame(const PhysicalFrame& frame) = 0;
  virtual tl::expected<PhysicalFrame, std::string> frame() const = 0;
  virtual WindowResult set_shadow(bool enabled) = 0;
  // The native handle (an X window id here); an error when the window has none yet.
  virtual tl::expected<std::int64_t, std::string> native_handle() const = 0;
  // Asks to close: CloseRequested handlers run first and may keep the window.
  virtual WindowResult close() = 0;
  // Destroys the window without asking its handlers.
  virtual WindowResult destroy() = 0;

  // Adds a handler of this window's events (run on the event loop's thread).
  virtual void on_window_event(std::function<void(const WindowEvent&)> handler) = 0;
};

using WindowRef = std::shared_ptr<Window>;

}  // namespace duz::framework
