/*
 * Turns PulseAudio's asynchronous client into blocking calls. connect starts the loop thread and
 * waits for the context to become ready; run issues one operation and waits for it to end. Both
 * rest on wait_locked, which sleeps until a callback signals the loop and then looks at the state
 * again. Callbacks run on the loop thread with its lock held, so ready_ and on_failure_ are
 * guarded by that lock, and the blocking calls must come from another thread.
 */
#include "audio/linux/pulse_connection.hpp"

#include <pulse/rtclock.h>

namespace duz::audio::linux {

// Related codes share a category: a name that does not exist (PA_ERR_NOENTITY) and an entity
// killed while in use (PA_ERR_KILLED) both give DeviceNotAvailable, so callers can branch on the
// category instead of the number.
LayerError pulse_error(int error) {
  using C = LayerErrorCategory;
  switch (error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return {C::PermissionDenied, std::nullopt};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED: return {C::HostNotAvailable, std::nullopt};
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return {C::DeviceNotAvailable, std::nullopt};
    case PA_ERR_BUSY:
    case PA_ERR_EXIST: return {C::DeviceBusy, std::nullopt};
    case PA_ERR_INVALID: return {C::InvalidArgument, std::nullopt};
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return {C::OperationNotSupported, std::nullopt};
    case PA_ERR_TOOLARGE: return {C::ConfigurationNotSupported, std::nullopt};
    default: return {C::Other, std::string("PulseAudio: ") + pa_strerror(error)};
  }
}

namespace {
struct Deadline {
  PulseConnection* connection;
  bool passed = false;
};
void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* d = static_cast<Deadline*>(userdata);
  d->passed = true;
  d->connection->signal();
}
LayerError timed_out() { return {LayerErrorCategory::Other, std::string("PulseAudio: the sound server did not answer in time")}; }
}  // namespace

void PulseConnection::on_context_state(pa_context* c, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_READY) self->ready_ = true;
  // Before READY, a failure reaches the caller of connect through wait_locked's result, so the
  // handler is kept for a connection that had worked.
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->ready_ && self->on_failure_) {
    // Moved out and cleared before the call, so a later state change cannot run it twice and the
    // handler may install another without destroying itself.
    auto on_failure = std::move(self->on_failure_);
    self->on_failure_ = nullptr;
    on_failure(pulse_error(pa_context_errno(c)));
  }
  self->signal();
}

void PulseConnection::set_on_failure_locked(std::function<void(const LayerError&)> on_failure) {
  on_failure_ = std::move(on_failure);
}

tl::expected<std::unique_ptr<PulseConnection>, LayerError> PulseConnection::connect(const char* thread_name,
                                                                                    std::chrono::milliseconds limit) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (!c->loop_) return tl::unexpected(LayerError{LayerErrorCategory::ResourceLimit, std::nullopt});
  pa_threaded_mainloop_set_name(c->loop_, thread_name);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "DuzivurOveri");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, DUZ_IDENTIFIER);
  c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "DuzivurOveri", props);
  pa_proplist_free(props);
  if (!c->context_) return tl::unexpected(LayerError{LayerErrorCategory::ResourceLimit, std::nullopt});
  // The loop thread is not running yet, so the context is set up without the lock.
  pa_context_set_state_callback(c->context_, &PulseConnection::on_context_state, c.get());
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return tl::unexpected(pulse_error(pa_context_errno(c->context_)));
  }
  if (pa_threaded_mainloop_start(c->loop_) < 0) return tl::unexpected(LayerError{LayerErrorCategory::ResourceLimit, std::nullopt});
  // Declared after c, so an early return unlocks before c's destructor stops the loop; stopping it
  // with the lock held would deadlock.
  PulseLock lock(*c);
  auto waited = c->wait_locked(
      [&] {
        const auto s = pa_context_get_state(c->context_);
        return s == PA_CONTEXT_READY;
      },
      limit);
  if (!waited) return tl::unexpected(waited.error());
  return c;
}

PulseConnection::~PulseConnection() {
  // Joins the loop thread first, so no callback runs during the teardown below. The loop itself is
  // freed last because the context still uses its API.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

tl::expected<void, LayerError> PulseConnection::wait_locked(const std::function<bool()>& done,
                                                            std::chrono::milliseconds limit) {
  // Lives in this stack frame, so the timer pointing to it must be freed before returning, while
  // the lock still keeps on_deadline out.
  Deadline deadline{this};
  const pa_usec_t at = pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
  pa_time_event* timer = pa_context_rttime_new(context_, at, on_deadline, &deadline);
  tl::expected<void, LayerError> result;
  for (;;) {
    // Tested first, so a result that arrives together with a failure or the deadline still counts
    // as success.
    if (done()) break;
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      result = tl::unexpected(pulse_error(pa_context_errno(context_)));
      break;
    }
    if (deadline.passed) {
      result = tl::unexpected(timed_out());
      break;
    }
    // Releases the lock while asleep and holds it again on return; an unrelated wake-up just goes
    // round the loop once more.
    pa_threaded_mainloop_wait(loop_);
  }
  if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return result;
}

tl::expected<void, LayerError> PulseConnection::run(const std::function<pa_operation*()>& start,
                                                    std::chrono::milliseconds limit) {
  PulseLock lock(*this);
  pa_operation* op = start();
  if (!op) return tl::unexpected(pulse_error(pa_context_errno(context_)));
  auto waited = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, limit);
  if (waited && pa_operation_get_state(op) == PA_OPERATION_CANCELLED) {
    waited = tl::unexpected(pulse_error(pa_context_errno(context_)));
  }
  // Changes nothing on a finished operation; after a timeout it keeps the completion callback from
  // firing later.
  pa_operation_cancel(op);
  pa_operation_unref(op);
  return waited;
}

}  // namespace duz::audio::linux
