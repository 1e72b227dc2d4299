#pragma once
// The foreground window on X11, on the calling thread's connection, and what a window manager
// announces about it.
#include <chrono>
#include <memory>
#include <optional>

#include "desktop/foreground_tracker.hpp"

namespace duz::desktop::x11 {
class Connection;
}

namespace duz::desktop::linux {

// With a window manager that keeps _NET_ACTIVE_WINDOW, every change of the foreground is a
// property change on the root window: a thread that has nothing to do until the foreground
// moves hears of it on its own X connection and blocks until then, instead of asking the server
// on a rhythm. Without such a manager (the focus is then the answer) there is nothing to hear.
// One object serves the one thread (and connection) that uses it; `wake` may come from any.
class ForegroundNotices {
 public:
  ForegroundNotices();
  ~ForegroundNotices();
  ForegroundNotices(const ForegroundNotices&) = delete;
  ForegroundNotices& operator=(const ForegroundNotices&) = delete;

  // Starts hearing on `c` at the first call; whether a manager announces the changes now.
  bool heard(x11::Connection& c);
  // Reads what arrived: true when the foreground may have moved, or the manager came or went.
  bool take(x11::Connection& c);
  // Blocks until something arrives on `c`, `extra` (a descriptor, or -1) is readable, `wake` is
  // called, or `timeout` passes (none: no time-out).
  void block(x11::Connection& c, int extra, std::optional<std::chrono::milliseconds> timeout);
  // Ends the block in progress, or the next one, from any thread.
  void wake();
  // Makes the next block (or the one in progress) end: `wake` once the flag is set.
  void wake_on(const WorkerStopFlag& stop);

 private:
  void follow_manager(x11::Connection& c);

  // An event descriptor, closed with its last owner: a stop's wake-up may outlive the notices.
  struct WakeDescriptor {
    WakeDescriptor();
    ~WakeDescriptor();
    WakeDescriptor(const WakeDescriptor&) = delete;
    WakeDescriptor& operator=(const WakeDescriptor&) = delete;
    void wake() const;
    int fd;
  };

  bool listening_ = false;
  bool announced_ = false;  // a manager announces every change of the active window
  unsigned long check_window_ = 0;
  std::shared_ptr<WakeDescriptor> wake_;
};

std::unique_ptr<ForegroundSource> make_x11_foreground_source();

}  // namespace duz::desktop::linux
