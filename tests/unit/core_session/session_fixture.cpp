#include "session_fixture.hpp"

namespace duz::core::testing {

services::TranscriptionResult said(std::string text, std::vector<services::SegmentConfidence> segments) {
  services::TranscriptionResult r;
  r.text = std::move(text);
  r.segments = std::move(segments);
  return r;
}

services::Utterance utterance(std::size_t samples) { return services::Utterance(samples, 0.01f); }

SessionFixture::SessionFixture() : CoreFixture(false) {
  app->add_event_sink([this](const framework::EventMessage&) { changed.notify_all(); });
  fakes.audio->serve_commands = true;
  fakes.settings->token = std::optional<std::string>("account-token");
  (void)setup(app);
  gate().authenticated.store(true);
}

Answer SessionFixture::start(const std::string& command) {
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

bool SessionFixture::wait_event(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return count_in(events, name) >= n; });
}

std::size_t SessionFixture::count_of(const std::string& name) {
  std::lock_guard lock(mutex);
  return count_in(events, name);
}

}  // namespace duz::core::testing
