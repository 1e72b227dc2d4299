/*
 * Runs a core application on fakes and lets a test block until the events it expects have arrived.
 * The constructor attaches a sink that wakes waiters on `changed`, then signs the user in. Event
 * queries read the shared `events` list under `mutex`, and the destructor ends the session and
 * waits for its tasks before it closes the sinks.
 */
#include "session_fixture.hpp"

#include <thread>

#include "util/runtime.hpp"

namespace duz::core::testing {

services::TranscriptionResult said(std::string text, std::vector<services::SegmentConfidence> segments) {
  services::TranscriptionResult r;
  r.text = std::move(text);
  r.segments = std::move(segments);
  return r;
}

services::Utterance utterance(std::size_t samples) { return services::Utterance(samples, 0.01f); }

namespace {
std::size_t busy_workers() { return task_pool().workers() - task_pool().idle_workers(); }
}  // namespace

// The baseline is taken before setup runs, so the destructor waits only for workers that became
// busy later: with 2 busy here and 3 at the end, it waits for one to go idle.
SessionFixture::SessionFixture() : CoreFixture(false), busy_workers_at_start(busy_workers()) {
  app->add_event_sink(sinks.wrap([this](const framework::EventMessage&) { changed.notify_all(); }));
  fakes.audio->serve_commands = true;
  fakes.settings->token = std::optional<std::string>("account-token");
  (void)setup(app);
  gate().authenticated.store(true);
}

SessionFixture::~SessionFixture() {
  audio().hold_at_stop = false;
  audio().release_stopped_session();
  if (state().lock_quiet()->is_recording) (void)stop_and_commit(app);
  audio().release_stopped_session();
  // The wait is bounded, so a stuck task delays teardown by 5 s at most instead of hanging the
  // run.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (busy_workers() > busy_workers_at_start && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `changed` goes with this object, before the base class closes the sinks.
  sinks.close();
}

Answer SessionFixture::start(const std::string& command) {
  // Read before the call, so a Start that arrives before the wait begins still counts. Use this
  // with no session running: a skipped second start also answers with success but sends no Start
  // to wait for.
  const std::size_t before = audio().starts();
  Answer answer = call(command, "main");
  if (answer && state().lock_quiet()->is_recording) audio().wait_for_starts(before + 1);
  return answer;
}

std::vector<std::string> SessionFixture::names_since(std::size_t from) {
  std::lock_guard lock(mutex);
  std::vector<std::string> out;
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].name != "text-target:state") out.push_back(events[i].name);
  }
  return out;
}

std::size_t SessionFixture::event_count() {
  std::lock_guard lock(mutex);
  return events.size();
}

std::string SessionFixture::last_payload(const std::string& name) {
  std::lock_guard lock(mutex);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->name == name) return it->payload_json;
  }
  return "";
}

namespace {
std::size_t count_in(const std::vector<framework::EventMessage>& events, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.name == name ? 1 : 0;
  return n;
}
}  // namespace

// `n` counts from the fixture's construction, not from this call, so events already emitted
// satisfy it at once. Returns false when the limit passes first.
bool SessionFixture::wait_event(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return count_in(events, name) >= n; });
}

std::size_t SessionFixture::count_of(const std::string& name) {
  std::lock_guard lock(mutex);
  return count_in(events, name);
}

}  // namespace duz::core::testing
