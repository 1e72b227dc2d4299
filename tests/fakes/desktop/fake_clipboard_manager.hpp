#pragma once
// A clipboard manager of our own on the X display of $DISPLAY, for the tests of what the
// program hands over at exit: it owns CLIPBOARD_MANAGER and answers SAVE_TARGETS the way
// desktop clipboard managers do: it asks the CLIPBOARD owner for its TARGETS and its text
// (INCR transfers followed), keeps them, answers the request, and from then on owns CLIPBOARD
// and serves the kept text itself. Plain Xlib on a thread and connection of its own.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duz::desktop::fakes {

class FakeClipboardManager {
 public:
  struct Saved {
    std::string text;                  // UTF8_STRING of the owner at the request
    std::vector<std::string> targets;  // what the owner listed in TARGETS
    bool property_none = false;        // the request came with property None
  };

  // Opens the display and takes CLIPBOARD_MANAGER; `started()` is false when either failed.
  FakeClipboardManager();
  ~FakeClipboardManager();
  FakeClipboardManager(const FakeClipboardManager&) = delete;
  FakeClipboardManager& operator=(const FakeClipboardManager&) = delete;

  bool started() const { return started_; }
  int save_requests() const { return save_requests_.load(); }
  // The last completed save, if any.
  std::optional<Saved> saved() const;

  struct State;

 private:
  void run();
  std::unique_ptr<State> state_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> save_requests_{0};
  mutable std::mutex mutex_;
  std::optional<Saved> saved_;
  std::thread thread_;
};

}  // namespace duz::desktop::fakes
