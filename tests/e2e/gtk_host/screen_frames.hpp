#pragma once
// What the screen shows, read straight from the X server (the composited picture when a
// compositing manager runs): a plain desktop colour to tell painted pixels from, single grabs,
// and a recorder that grabs one area every few milliseconds on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duz::e2e {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

// One grab of an area; `ms` counts from the recorder's start.
struct Frame {
  double ms = 0;
  Area area;
  std::vector<Rgb> pixels;  // row by row
  const Rgb& at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * area.width + x]; }
};

// Paints the whole desktop in `colour` (the root window's background, and the root picture a
// compositing manager draws under every window); kept for the life of the process.
bool paint_desktop(Rgb colour);

// Whether a compositing manager owns the screen's _NET_WM_CM_S selection.
bool compositing_manager_runs();

// The screen's size in pixels.
std::optional<Area> screen_area();

// One grab of `area` (screen coordinates); none when the server refuses it.
std::optional<Frame> grab(const Area& area);

// The pixels of `frame` that differ from `desktop` by more than `tolerance` in any channel.
struct Painted {
  int count = 0;
  int left = 0, top = 0, right = 0, bottom = 0;  // screen coordinates, right and bottom exclusive
  double centre_x() const { return (left + right) / 2.0; }
  double centre_y() const { return (top + bottom) / 2.0; }
};
Painted painted(const Frame& frame, Rgb desktop, int tolerance = 2);

// Saves a frame as a PNG under the artefacts folder (through ImageMagick); the path.
std::filesystem::path save_frame(const Frame& frame, const std::string& name);

class ScreenRecorder {
 public:
  // Starts grabbing `area` every `interval`.
  ScreenRecorder(Area area, std::chrono::milliseconds interval);
  ~ScreenRecorder();
  ScreenRecorder(const ScreenRecorder&) = delete;
  ScreenRecorder& operator=(const ScreenRecorder&) = delete;

  // Stops the thread; the frames it grabbed.
  std::vector<Frame> stop();
  std::size_t count() const;

 private:
  void run(Area area, std::chrono::milliseconds interval);

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

}  // namespace duz::e2e
