#pragma once
// One PulseAudio client connection on a threaded main loop, with blocking helpers for the
// few requests capture makes. Never spawns a sound server; every wait has a deadline, so a
// hung server cannot hold a caller forever.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "audio/capture_error.hpp"

namespace duz::audio::linux {

// A PulseAudio error number in the layer's categories (its own text for the others).
LayerError pulse_error(int error);

class PulseConnection {
 public:
  // Connects to the default server; `thread_name` names the main loop's thread.
  static tl::expected<std::unique_ptr<PulseConnection>, LayerError> connect(
      const char* thread_name, std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // With the loop locked: issues the operation `start` returns and waits until it is done,
  // the connection fails or the deadline passes.
  tl::expected<void, LayerError> run(const std::function<pa_operation*()>& start,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

  // With the loop locked: waits until `done` holds, the connection fails or the deadline passes.
  tl::expected<void, LayerError> wait_locked(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Wakes every waiter; callbacks call it after changing what a waiter looks at.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // A stream operation's completion callback that wakes the waiter; `self` is the connection.
  static void on_stream_done(pa_stream*, int, void* self) { static_cast<PulseConnection*>(self)->signal(); }

  // With the loop locked: called on the loop thread, once, when the connection to the
  // server breaks after it was ready (none: nothing is called).
  void set_on_failure_locked(std::function<void(const LayerError&)> on_failure);

 private:
  PulseConnection() = default;
  static void on_context_state(pa_context* c, void* self);
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::function<void(const LayerError&)> on_failure_;
};

// The loop lock for a scope.
class PulseLock {
 public:
  explicit PulseLock(PulseConnection& c) : loop_(c.loop()) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace duz::audio::linux
