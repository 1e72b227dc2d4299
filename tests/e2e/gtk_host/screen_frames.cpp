/*
 * Reads rectangles of the root window into RGB frames and measures which pixels differ from a
 * known desktop colour. Single grabs and the recorder share one reader, but the recorder's thread
 * opens its own display connection and shares none with its callers. A test paints the desktop
 * first, grabs, then passes the same colour to the measuring step, which answers in screen
 * coordinates. Recorded frames gather under a mutex until stopping joins the thread and moves them
 * out.
 */
#include "screen_frames.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace duz::e2e {

namespace {

// The channel of a pixel under the visual's mask, as 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // Without this an empty mask would keep the loop below searching for a set bit forever.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  // For mask 0xF800 the shift is 11 and max is 31, so a field of 31 gives 255 and 16 gives 131.
  unsigned long value = (pixel & mask) >> shift;
  unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(value * 255 / max);
}

std::optional<Frame> grab_on(Display* d, const Area& area) {
  // The rectangle must lie inside the root window, or the server answers BadMatch. Xlib's default
  // handler exits on that; once paint_desktop has installed quiet_errors, the call returns null
  // instead.
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Frame frame;
  frame.area = area;
  frame.pixels.resize(static_cast<std::size_t>(area.width) * area.height);
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                    image->blue_mask == 0xFF && image->byte_order == LSBFirst;
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      Rgb& out = frame.pixels[static_cast<std::size_t>(y) * area.width + x];
      if (fast) {
        // Little-endian 0xRRGGBB puts blue in the first byte. Rows start at bytes_per_line because
        // they may be padded.
        const auto* p = reinterpret_cast<const std::uint8_t*>(image->data + y * image->bytes_per_line + x * 4);
        out = Rgb{p[2], p[1], p[0]};
      } else {
        unsigned long pixel = XGetPixel(image, x, y);
        out = Rgb{channel(pixel, image->red_mask), channel(pixel, image->green_mask), channel(pixel, image->blue_mask)};
      }
    }
  }
  XDestroyImage(image);
  return frame;
}

int quiet_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool paint_desktop(Rgb colour) {
  // Kept open: the pixmap lives as long as the connection that made it.
  static Display* d = XOpenDisplay(nullptr);
  // The static is initialised once, so a failed first open makes later calls fail too.
  if (!d) return false;
  XSetErrorHandler(quiet_errors);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
  Pixmap tile = XCreatePixmap(d, root, 8, 8, depth);
  XColor c{};
  // 257 spreads 8 bits over 16: 255 becomes 65535.
  c.red = static_cast<unsigned short>(colour.r * 257);
  c.green = static_cast<unsigned short>(colour.g * 257);
  c.blue = static_cast<unsigned short>(colour.b * 257);
  if (!XAllocColor(d, DefaultColormap(d, screen), &c)) return false;
  GC gc = XCreateGC(d, tile, 0, nullptr);
  XSetForeground(d, gc, c.pixel);
  XFillRectangle(d, tile, gc, 0, 0, 8, 8);
  XFreeGC(d, gc);
  XSetWindowBackgroundPixmap(d, root, tile);
  // Where a compositing manager finds the desktop's picture.
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    Atom atom = XInternAtom(d, name, False);
    // Format 32 makes Xlib read the data as longs, which is the size of a Pixmap id.
    XChangeProperty(d, root, atom, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
  }
  // Setting a background repaints nothing by itself; the clear does, and XSync waits until the
  // server has processed it.
  XClearWindow(d, root);
  XSync(d, False);
  return true;
}

bool compositing_manager_runs() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // The selection is per screen: screen 0 gives _NET_WM_CM_S0.
  const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
  XCloseDisplay(d);
  return owned;
}

std::optional<Area> screen_area() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Area a{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  return a;
}

std::optional<Frame> grab(const Area& area) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  auto frame = grab_on(d, area);
  XCloseDisplay(d);
  return frame;
}

Painted painted(const Frame& frame, Rgb desktop, int tolerance) {
  Painted p;
  // Left and top start at the far edges so that the first differing pixel pulls them in. In an
  // area at x 100, differing columns 10 to 19 give left 110 and right 120.
  p.left = frame.area.width;
  p.top = frame.area.height;
  for (int y = 0; y < frame.area.height; ++y) {
    for (int x = 0; x < frame.area.width; ++x) {
      const Rgb& c = frame.at(x, y);
      if (std::abs(c.r - desktop.r) <= tolerance && std::abs(c.g - desktop.g) <= tolerance &&
          std::abs(c.b - desktop.b) <= tolerance) {
        continue;
      }
      ++p.count;
      p.left = std::min(p.left, x);
      p.top = std::min(p.top, y);
      p.right = std::max(p.right, x + 1);
      p.bottom = std::max(p.bottom, y + 1);
    }
  }
  // With no differing pixel the box would be inverted, so an all-zero one is returned.
  if (p.count == 0) return Painted{};
  p.left += frame.area.x;
  p.right += frame.area.x;
  p.top += frame.area.y;
  p.bottom += frame.area.y;
  return p;
}

std::filesystem::path save_frame(const Frame& frame, const std::string& name) {
  std::filesystem::create_directories(DUZ_ARTIFACTS_DIR);
  auto png = std::filesystem::path(DUZ_ARTIFACTS_DIR) / (name + ".png");
  // The name may contain a subfolder.
  std::filesystem::create_directories(png.parent_path());
  auto ppm = png;
  ppm.replace_extension(".ppm");
  if (FILE* out = std::fopen(ppm.c_str(), "wb")) {
    std::fprintf(out, "P6\n%d %d\n255\n", frame.area.width, frame.area.height);
    std::fwrite(frame.pixels.data(), sizeof(Rgb), frame.pixels.size(), out);
    std::fclose(out);
    std::string command = "/usr/bin/convert '" + ppm.string() + "' '" + png.string() + "' 2>/dev/null";
    // The PPM stays behind when the conversion fails, and the returned PNG path may then not
    // exist.
    if (std::system(command.c_str()) == 0) std::filesystem::remove(ppm);
  }
  return png;
}

// The thread member is declared last, so the flag, mutex and frames exist before run uses them.
ScreenRecorder::ScreenRecorder(Area area, std::chrono::milliseconds interval)
    : thread_([this, area, interval] { run(area, interval); }) {}

// Destroying a joinable std::thread would terminate the process; after an explicit stop this does
// nothing more.
ScreenRecorder::~ScreenRecorder() { (void)stop(); }

void ScreenRecorder::run(Area area, std::chrono::milliseconds interval) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (!stop_.load()) {
    auto frame = grab_on(d, area);
    if (frame) {
      frame->ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // Held only for the append, so count never waits for a grab.
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(*frame));
    }
    // At a 10 ms interval a 4 ms grab leaves 6 ms of sleep.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a late grab is not made up for with a burst
    std::this_thread::sleep_until(next);
  }
  XCloseDisplay(d);
}

// Waits for the current grab and sleep to end. A second call returns an empty vector.
std::vector<Frame> ScreenRecorder::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return std::move(frames_);
}

std::size_t ScreenRecorder::count() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace duz::e2e
