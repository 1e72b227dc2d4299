#include "fake_neighbours.hpp"

#include <algorithm>

#include "core/shared_records.hpp"

namespace duz::core::fakes {

void CallLog::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t CallLog::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

void FakeAudio::audio_control_loop(Receiver<services::AudioCommand> commands, framework::AppHandle) {
  log.add("audio_control_loop");
  if (!serve_commands) return;
  while (auto command = commands.recv()) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(*command));
  }
}

std::vector<services::AudioCommand> FakeAudio::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

tl::expected<std::vector<std::string>, std::string> FakeAudio::enumerate_capture_devices() {
  log.add("enumerate_capture_devices");
  if (before_enumerate) before_enumerate();
  return devices;
}

services::CaptureCounters FakeAudio::capture_counters() const { return counters; }

void FakeAudio::reset_capture_counters() { log.add("reset_capture_counters"); }

void FakeAudio::record_golden_clip(std::span<const float>) { log.add("record_golden_clip"); }

tl::expected<void, std::string> FakeDesktop::register_hotkey(const framework::AppHandle&, const std::string& hotkey,
                                                             std::string_view trigger_mode) {
  log.add("register_hotkey:" + hotkey + ":" + std::string(trigger_mode));
  {
    std::lock_guard lock(mutex_);
    hotkeys_.push_back(hotkey);
  }
  return hotkey_result;
}

std::vector<std::string> FakeDesktop::registered_hotkeys() const {
  std::lock_guard lock(mutex_);
  return hotkeys_;
}

void FakeDesktop::foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag) {
  log.add("foreground_tracker_thread");
  if (!app->try_state<LastExternalForeground>()) log.add("foreground_tracker_thread:missing records");
}

void FakeDesktop::pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag) {
  log.add("pill_hit_test_thread");
  if (!app->try_state<HitRegions>() || !app->try_state<DismissArm>()) log.add("pill_hit_test_thread:missing records");
}

tl::expected<void, std::string> FakeDesktop::setup_tray(const framework::AppHandle&, services::TrayIconHandler handler) {
  log.add("setup_tray");
  std::lock_guard lock(mutex_);
  tray_handler_ = std::move(handler);
  return tray_result;
}

services::TrayIconHandler FakeDesktop::tray_handler() const {
  std::lock_guard lock(mutex_);
  return tray_handler_;
}

void FakeDesktop::rebuild_tray_microphones(const framework::AppHandle&, const std::vector<std::string>& devices) {
  std::string names;
  for (const auto& d : devices) names += (names.empty() ? "" : "|") + d;
  log.add("rebuild_tray_microphones:" + names);
}

void FakeDesktop::pill_watchdog(const framework::WindowRef& pill, services::PillEvent event) {
  log.add(std::string("pill_watchdog:") + (pill ? pill->label() : "none") +
          (event == services::PillEvent::Revealed ? ":revealed" : ":tick"));
}

services::SettingsService::ConfigWatcherThreads FakeSettings::make_config_watcher(framework::AppHandle,
                                                                                  std::filesystem::path dir,
                                                                                  WorkerStopFlag) {
  log.add("make_config_watcher:" + dir.string());
  return {[] {}, [] {}};
}

std::vector<std::size_t> FakeTranscriber::sample_counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

tl::expected<services::TranscriptionResult, services::TranscribeError> FakeTranscriber::transcribe(
    std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  std::size_t index = counts_.size();
  counts_.push_back(samples.size());
  if (script.empty()) return services::TranscriptionResult{};
  return script[std::min(index, script.size() - 1)];
}

tl::expected<std::shared_ptr<services::Transcriber>, std::string> FakeTranscription::make_api_transcriber(
    std::string, std::string language, std::string model, std::string endpoint) {
  log.add("api:" + language + ":" + model + ":" + endpoint);  // the key is never recorded
  if (build_error) return tl::unexpected(*build_error);
  return std::shared_ptr<services::Transcriber>(transcriber);
}

tl::expected<std::shared_ptr<services::Transcriber>, std::string> FakeTranscription::make_managed_transcriber(
    std::string, std::string base_url, std::string language) {
  log.add("managed:" + base_url + ":" + language);
  if (build_error) return tl::unexpected(*build_error);
  return std::shared_ptr<services::Transcriber>(transcriber);
}

services::Neighbours FakeNeighbours::neighbours() const {
  auto n = services::unbuilt_neighbours();
  n.transcription = transcription;
  n.audio = audio;
  n.desktop = desktop;
  n.account = account;
  n.settings = settings;
  return n;
}

}  // namespace duz::core::fakes
