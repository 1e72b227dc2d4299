/*
 * Stands in for the core's neighbour services: calls are logged by name, arguments are kept for
 * later inspection, and answers come from values the test has set. The audio fake is the only one
 * with a session of its own. Its loop keeps the channel senders from a Start and lets go of them
 * at a Stop, or later if told to hold. Test hooks such as the one inside a probe or before a
 * transcription run with the fake's mutex released, so they may block or call back into the fake.
 * Plain public answer fields have no lock on the writing side, so set them before the threads that
 * read them start.
 */
#include "fake_neighbours.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/shared_records.hpp"

namespace duz::core::fakes {

void CallLog::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so a test can walk it while other threads keep adding.
  return calls_;
}

// Matches whole entries only. A call logged with arguments must be given in full, as in
// "register_hotkey:Ctrl+Win:ptt"; the bare name counts zero of those.
std::size_t CallLog::count(const std::string& call) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// Runs on the caller's thread until recv() yields nothing. Start and Stop update the session and
// wake waiters; other commands are only recorded.
void FakeAudio::audio_control_loop(Receiver<services::AudioCommand> commands, framework::AppHandle app) {
  log.add("audio_control_loop");
  if (!serve_commands) return;
  while (auto command = commands.recv()) {
    if (auto* start = std::get_if<services::audio_command::Start>(&*command)) {
      {
        std::lock_guard lock(mutex_);
        // Replaces any senders left from an earlier Start, so at most one session is live.
        live_utterances_ = std::move(start->utterance_tx);
        live_speech_ = std::move(start->speech_tx);
        // The fields are emptied before the command goes into received_. A sender left there would
        // be copied out by received() and could keep the session's channel open after the Stop.
        start->utterance_tx = {};
        start->speech_tx = {};
        received_.push_back(std::move(*command));
        ++starts_;
      }
      if (open_device) {
        bool recording = false;
        RecordingTrigger trigger = RecordingTrigger::Mic;
        {
          // The instant comes from the app's own clock, so a test with a controlled clock decides
          // the stamp.
          const Instant now = app->state<CoreClock>()->clock->now();
          auto state = app->state<SharedAppState>()->lock(sites::kAudioThreadStartOk);
          state->device_opened_at = now;
          recording = state->is_recording;
          trigger = state->trigger;
        }
        // Emitted after the state lock is released, using the two values copied out above. No
        // event is sent if recording has already ended by the time the device opens.
        if (recording) (void)events::emit_recording_state(app, true, trigger);
      }
      changed_.notify_all();
      continue;
    }
    if (std::holds_alternative<services::audio_command::Stop>(*command)) {
      std::optional<Sender<services::Utterance>> utterances;
      std::optional<Sender<std::uint8_t>> speech;
      {
        std::lock_guard lock(mutex_);
        // exchange leaves the live slots empty, so send_speech and send_utterance stop finding a
        // live session from here on. A Stop with no session is still recorded and counted.
        utterances = std::exchange(live_utterances_, std::nullopt);
        speech = std::exchange(live_speech_, std::nullopt);
        received_.push_back(std::move(*command));
        ++stops_;
        if (hold_at_stop) {
          held_utterances_ = std::move(utterances);
          held_speech_ = std::move(speech);
          // Moving from an optional leaves it engaged, so without this reset the check below would
          // send through a moved-from sender.
          utterances.reset();
        }
      }
      if (utterances) {
        // Sent without the mutex. The local senders are destroyed when this block is left, so the
        // utterances are queued before the session's hold on its channels ends.
        for (const auto& u : utterances_at_stop) (void)utterances->send(u);
      }
      changed_.notify_all();
      continue;
    }
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(*command));
  }
}

// Finishes a Stop that was held: sends the final utterances, then drops both senders on return.
// With nothing held, or on a second call, it does nothing.
void FakeAudio::release_stopped_session() {
  std::optional<Sender<services::Utterance>> utterances;
  std::optional<Sender<std::uint8_t>> speech;
  {
    std::lock_guard lock(mutex_);
    utterances = std::exchange(held_utterances_, std::nullopt);
    speech = std::exchange(held_speech_, std::nullopt);
  }
  if (utterances) {
    for (const auto& u : utterances_at_stop) (void)utterances->send(u);
  }
}

bool FakeAudio::wait_for_stops(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count runs from construction, not from this call. Waiting for a second Stop takes n = 2,
  // and a Stop that has already arrived satisfies the wait at once. False means the limit passed
  // first.
  return changed_.wait_for(lock, limit, [&] { return stops_ >= n; });
}

std::size_t FakeAudio::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::size_t FakeAudio::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

bool FakeAudio::wait_for_starts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return starts_ >= n; });
}

bool FakeAudio::send_speech(std::uint8_t value) {
  std::lock_guard lock(mutex_);
  // Falls back to the held session, so speech values can still be sent between a held Stop and its
  // release.
  auto& speech = live_speech_ ? live_speech_ : held_speech_;
  return speech && speech->send(value).has_value();
}

bool FakeAudio::send_utterance(services::Utterance samples) {
  std::lock_guard lock(mutex_);
  // Looks at the live session only, so it returns false once a Stop has been handled, even a held
  // one.
  return live_utterances_ && live_utterances_->send(std::move(samples)).has_value();
}

std::vector<services::AudioCommand> FakeAudio::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

tl::expected<std::vector<std::string>, std::string> FakeAudio::enumerate_capture_devices() {
  log.add("enumerate_capture_devices");
  // Logged before the hook, so a test that blocks here can already see the call in the log.
  if (before_enumerate) before_enumerate();
  return devices;
}

services::CaptureCounters FakeAudio::capture_counters() const { return counters; }

void FakeAudio::reset_capture_counters() { log.add("reset_capture_counters"); }

void FakeAudio::record_golden_clip(std::span<const float>) { log.add("record_golden_clip"); }

tl::expected<void, std::string> FakeDesktop::register_hotkey(const framework::AppHandle&, const std::string& hotkey,
                                                             std::string_view trigger_mode) {
  // The log entry and the stored hotkey are both kept even when hotkey_result is an error, so they
  // show attempts, not successes.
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
  // The handler is kept even when tray_result reports failure.
  tray_handler_ = std::move(handler);
  return tray_result;
}

services::TrayIconHandler FakeDesktop::tray_handler() const {
  std::lock_guard lock(mutex_);
  return tray_handler_;
}

void FakeDesktop::rebuild_tray_microphones(const framework::AppHandle&, const std::vector<std::string>& devices) {
  std::string names;
  // The separator is added only once names has content: "a" and "b" give "a|b", and an empty list
  // leaves nothing after the colon.
  for (const auto& d : devices) names += (names.empty() ? "" : "|") + d;
  log.add("rebuild_tray_microphones:" + names);
}

void FakeDesktop::script(const std::function<void(FocusScript&)>& change) {
  std::lock_guard lock(mutex_);
  // Runs under mutex_, which is not recursive. The change must only edit the script; calling a
  // locking method of this fake from it would deadlock.
  change(script_);
}

std::vector<Injection> FakeDesktop::injections() const {
  std::lock_guard lock(mutex_);
  return injections_;
}

std::vector<std::optional<services::TextTarget>> FakeDesktop::probed_start_targets() const {
  std::lock_guard lock(mutex_);
  return probed_start_targets_;
}

tl::expected<services::TextTarget, std::string> FakeDesktop::probe_text_target(std::optional<services::WindowHandle>) {
  log.add("probe_text_target");
  std::lock_guard lock(mutex_);
  return script_.probe;
}

std::optional<services::WindowHandle> FakeDesktop::foreground_window() {
  std::lock_guard lock(mutex_);
  return script_.foreground;
}

std::optional<services::WindowInfo> FakeDesktop::window_info(services::WindowHandle hwnd) {
  std::lock_guard lock(mutex_);
  auto it = script_.windows.find(hwnd);
  if (it == script_.windows.end()) return std::nullopt;
  return it->second;
}

services::ProbeReport FakeDesktop::probe_target_blocking(std::optional<services::WindowHandle>,
                                                         const std::vector<std::optional<services::WindowHandle>>&,
                                                         const std::vector<std::optional<services::WindowHandle>>&,
                                                         const std::optional<services::TextTarget>& start_target) {
  std::function<void()> during;
  // Starts as an engaged, empty report, which is the answer when no reports are scripted. Only an
  // empty scripted entry can clear it and cause the throw below.
  std::optional<services::ProbeReport> answer = services::ProbeReport{};
  {
    std::lock_guard lock(mutex_);
    probed_start_targets_.push_back(start_target);
    during = script_.during_probe;
    // With two reports, calls 0, 1 and 2 take entries 0, 1 and 1. The counter also advances while
    // no reports are scripted and is never reset, so reports added after one call start at entry
    // 1.
    if (!script_.reports.empty()) answer = script_.reports[std::min(reports_given_, script_.reports.size() - 1)];
    ++reports_given_;
  }
  log.add("probe_target_blocking");
  // Called from a copy with the mutex released, so it may use script(). The answer is already
  // chosen by then, so such a change affects later probes only.
  if (during) during();
  if (!answer) throw std::runtime_error("probe job failed on purpose");
  return *answer;
}

services::InjectOutcome FakeDesktop::inject_text(const std::string& text, const services::DeliveryTarget& target) {
  if (on_inject) on_inject(text);
  log.add("inject_text:" + text);
  std::lock_guard lock(mutex_);
  // Stored before the throw, so a delivery that fails on purpose still appears in injections().
  injections_.push_back({text, target});
  if (script_.inject_throws) throw std::runtime_error("delivery job failed on purpose");
  return script_.inject_outcome;
}

void FakeDesktop::pill_watchdog(const framework::WindowRef& pill, services::PillEvent event) {
  log.add(std::string("pill_watchdog:") + (pill ? pill->label() : "none") +
          (event == services::PillEvent::Revealed ? ":revealed" : ":tick"));
}

services::SettingsService::ConfigWatcherThreads FakeSettings::make_config_watcher(framework::AppHandle,
                                                                                  std::filesystem::path dir,
                                                                                  WorkerStopFlag) {
  log.add("make_config_watcher:" + dir.string());
  // Two callables that return at once, so no configuration change is ever reported from here.
  return {[] {}, [] {}};
}

services::ProviderRoute FakeSettings::provider_route(std::string_view provider, std::string_view configured_model) {
  log.add("provider_route:" + std::string(provider));
  std::string model(configured_model);
  // rfind with position 0 is a prefix test. For "groq", "gpt-4o" becomes "whisper-large-v3-turbo"
  // while "whisper-1" stays as it is; for other providers the model passes through unchanged.
  if (provider == "groq" && model.rfind("gpt-", 0) == 0) model = "whisper-large-v3-turbo";
  std::string endpoint = provider == "groq" ? "https://api.groq.com/openai/v1/audio/transcriptions"
                                            : "https://api.openai.com/v1/audio/transcriptions";
  // An endpoint set by the test wins over both built-in addresses. A missing key travels inside
  // the route as the error in provider_key; this method does not fail on it.
  return services::ProviderRoute{provider_key, model, provider_endpoint.value_or(endpoint)};
}

tl::expected<void, std::string> FakeSettings::insert_transcript(const services::TranscriptEntry& entry,
                                                               std::shared_ptr<Clock>) {
  if (on_insert) on_insert();
  log.add("insert_transcript");
  std::lock_guard lock(mutex_);
  // Only successful inserts are kept, unlike the log, which also counts the failed ones.
  if (insert_result) inserted_.push_back(entry);
  return insert_result;
}

std::vector<services::TranscriptEntry> FakeSettings::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}

std::vector<std::size_t> FakeTranscriber::sample_counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

tl::expected<services::TranscriptionResult, services::TranscribeError> FakeTranscriber::transcribe(
    std::span<const float> samples) {
  std::unique_lock lock(mutex_);
  // The size before the push is this call's index. Taking both steps under one lock gives
  // overlapping calls distinct indexes, and each keeps its own answer however long its hook
  // blocks.
  std::size_t index = counts_.size();
  counts_.push_back(samples.size());
  if (before_answer) {
    auto hook = before_answer;
    // Unlocked so that a held transcription does not block sample_counts() or another transcribe
    // call.
    lock.unlock();
    hook(index);
    lock.lock();
  }
  if (script.empty()) return services::TranscriptionResult{};
  return script[std::min(index, script.size() - 1)];
}

tl::expected<std::shared_ptr<services::Transcriber>, std::string> FakeTranscription::make_api_transcriber(
    std::string, std::string language, std::string model, std::string endpoint) {
  log.add("api:" + language + ":" + model + ":" + endpoint);  // the key is never recorded
  if (build_error) return tl::unexpected(*build_error);
  // Every build hands out the same transcriber, so its script position and sample counts carry on
  // across rebuilds.
  return std::shared_ptr<services::Transcriber>(transcriber);
}

tl::expected<std::shared_ptr<services::Transcriber>, std::string> FakeTranscription::make_managed_transcriber(
    std::string, std::string base_url, std::string language) {
  log.add("managed:" + base_url + ":" + language);
  if (build_error) return tl::unexpected(*build_error);
  return std::shared_ptr<services::Transcriber>(transcriber);
}

tl::expected<framework::AppContext, std::string> FakeFrontend::build_app_context(services::EmbeddedAssetTable) {
  framework::AppContext context;
  context.identifier = DUZ_IDENTIFIER;
  context.product_name = "DuzivurOveri";
  context.version = DUZ_VERSION;
  context.deep_link_schemes = {"velmora-voice"};
  framework::WindowDescription pill;
  pill.label = "main";
  pill.title = "DuzivurOveri";
  pill.width = 360;
  pill.height = 120;
  pill.resizable = false;
  // The window is declared hidden and unfocused, so something else has to show it.
  pill.visible = false;
  pill.decorations = false;
  pill.transparent = true;
  pill.always_on_top = true;
  pill.skip_taskbar = true;
  pill.focus = false;
  context.windows.push_back(pill);
  return context;
}

services::Neighbours FakeNeighbours::neighbours() const {
  // Initialised by position, in the order of the Neighbours record rather than of this struct. The
  // record shares ownership of the fakes, so the test's typed pointers reach the same objects the
  // core uses.
  return services::Neighbours{audio, transcription, desktop, account, frontend, settings, sound};
}

}  // namespace duz::core::fakes
