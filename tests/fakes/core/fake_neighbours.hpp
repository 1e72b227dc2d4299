#pragma once
// Fakes of the core's neighbours for tests: each records what was asked of it (under its own
// mutex) and answers from fields the test sets. `fake_neighbours()` builds one of each and
// keeps typed pointers for the test.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/services/neighbours.hpp"

namespace duz::core::fakes {

// A thread-safe list of the calls a fake received, by name.
class CallLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& call) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeAudio final : public services::AudioService {
 public:
  CallLog log;
  tl::expected<std::vector<std::string>, std::string> devices = std::vector<std::string>{"Virtual Microphone"};
  services::CaptureCounters counters;
  // The commands the control loop received, in order (the loop serves until the channel closes).
  // A Start is kept without its two senders: those belong to the live session below.
  std::vector<services::AudioCommand> received() const;
  bool serve_commands = false;  // false: the loop returns at once
  // Runs at the start of every enumeration (a test may hold it there).
  std::function<void()> before_enumerate;

  // While serving, the loop plays the audio thread's part in a session: at a Start it stamps
  // the device-open instant and emits "recording:state" true (when `open_device`), and keeps
  // the session's senders; at a Stop it sends `utterances_at_stop` and lets both channels close.
  bool open_device = true;
  std::vector<services::Utterance> utterances_at_stop;
  // Set: a Stop keeps the session's channels open until release_stopped_session(), so that a
  // test can order what the commit and the utterance task emit.
  bool hold_at_stop = false;
  void release_stopped_session();
  bool wait_for_stops(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::size_t starts() const;
  std::size_t stops() const;
  // Waits (in real time) until `n` Start commands have arrived.
  bool wait_for_starts(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Into the live session (or the one held at its stop); false when there is none.
  bool send_speech(std::uint8_t value);
  bool send_utterance(services::Utterance samples);

  void audio_control_loop(Receiver<services::AudioCommand> commands, framework::AppHandle app) override;
  tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices() override;
  services::CaptureCounters capture_counters() const override;
  void reset_capture_counters() override;
  void record_golden_clip(std::span<const float> samples) override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<services::AudioCommand> received_;
  std::optional<Sender<services::Utterance>> live_utterances_;
  std::optional<Sender<std::uint8_t>> live_speech_;
  std::optional<Sender<services::Utterance>> held_utterances_;
  std::optional<Sender<std::uint8_t>> held_speech_;
  std::size_t starts_ = 0;
  std::size_t stops_ = 0;
};

// What the fake desktop answers about focus and delivery; tests change it with `script`.
struct FocusScript {
  tl::expected<services::TextTarget, std::string> probe = tl::unexpected(std::string("No active window found"));
  std::optional<services::WindowHandle> foreground;
  std::map<services::WindowHandle, services::WindowInfo> windows;  // what window_info knows
  // Answers of probe_target_blocking in order (the last one repeats; none: an empty report);
  // an empty entry makes that job throw.
  std::vector<std::optional<services::ProbeReport>> reports;
  // Runs inside each probe_target_blocking call, before it answers (a test may move its clock).
  std::function<void()> during_probe;
  services::InjectOutcome inject_outcome;  // delivered unless set
  bool inject_throws = false;
};

// One delivery the fake was asked for.
struct Injection {
  std::string text;
  services::DeliveryTarget target;
};

class FakeDesktop final : public services::DesktopService {
 public:
  CallLog log;
  tl::expected<void, std::string> hotkey_result;  // success unless set
  std::vector<std::string> registered_hotkeys() const;
  void script(const std::function<void(FocusScript&)>& change);
  std::vector<Injection> injections() const;
  // The start targets probe_target_blocking was given, one per call.
  std::vector<std::optional<services::TextTarget>> probed_start_targets() const;

  tl::expected<void, std::string> register_hotkey(const framework::AppHandle&, const std::string& hotkey,
                                                  std::string_view trigger_mode) override;
  std::string effective_hotkey(std::string_view hotkey, std::string_view) override { return std::string(hotkey); }
  void toggle_recording(const framework::AppHandle&) override { log.add("toggle_recording"); }
  void clear_auto_start_pending() override { log.add("clear_auto_start_pending"); }
  void paste_last_bridge_thread(Receiver<services::PasteLastSignal>, framework::AppHandle) override {
    log.add("paste_last_bridge_thread");
  }
  void paste_last_hook_thread(Sender<services::PasteLastSignal>) override { log.add("paste_last_hook_thread"); }
  tl::expected<services::TextTarget, std::string> probe_text_target(std::optional<services::WindowHandle>) override;
  std::optional<services::WindowHandle> foreground_window() override;
  std::optional<services::WindowInfo> window_info(services::WindowHandle hwnd) override;
  services::ProbeReport probe_target_blocking(std::optional<services::WindowHandle>,
                                              const std::vector<std::optional<services::WindowHandle>>&,
                                              const std::vector<std::optional<services::WindowHandle>>&,
                                              const std::optional<services::TextTarget>& start_target) override;
  // Called at each delivery job before it answers (benchmarks stamp it).
  std::function<void(const std::string&)> on_inject;
  services::InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override;
  // Both loops check on entry that setup registered the records they read first; a missing one
  // is logged as "<loop>:missing records".
  void foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag) override;
  void pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag) override;
  void pill_watchdog(const framework::WindowRef& pill, services::PillEvent event) override;
  tl::expected<void, std::string> tray_result;  // success unless set
  tl::expected<void, std::string> setup_tray(const framework::AppHandle&, services::TrayIconHandler handler) override;
  // The icon handler setup installed, or none.
  services::TrayIconHandler tray_handler() const;
  void resync_tray(const framework::AppHandle&) override { log.add("resync_tray"); }
  // Logged with the names: "rebuild_tray_microphones:a|b".
  void rebuild_tray_microphones(const framework::AppHandle&, const std::vector<std::string>& devices) override;
  void duck(const framework::AppHandle&) override { log.add("duck"); }
  void restore(const framework::AppHandle&) override { log.add("restore"); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> hotkeys_;
  services::TrayIconHandler tray_handler_;
  FocusScript script_;
  std::size_t reports_given_ = 0;
  std::vector<Injection> injections_;
  std::vector<std::optional<services::TextTarget>> probed_start_targets_;
};

class FakeAccount final : public services::AccountService {
 public:
  CallLog log;
  tl::expected<json::Json, std::string> install_result = json::Json(nullptr);

  void update_check_loop(framework::AppHandle) override { log.add("update_check_loop"); }
  void check_for_updates_once(framework::AppHandle) override { log.add("check_for_updates_once"); }
  void check_for_updates(framework::AppHandle, bool user_initiated) override {
    log.add(user_initiated ? "check_for_updates:user" : "check_for_updates");
  }
  void update_channel_changed(framework::AppHandle) override { log.add("update_channel_changed"); }
  tl::expected<json::Json, std::string> updater_install(framework::AppHandle) override {
    log.add("updater_install");
    return install_result;
  }
  void tier_refresh(framework::AppHandle) override { log.add("tier_refresh"); }
  void init_crash_reporting(framework::AppHandle) override { log.add("init_crash_reporting"); }
  bool crash_client_bound() const override { return false; }
  void close_crash_client(std::chrono::milliseconds) override { log.add("close_crash_client"); }
  void detach_crash_client() override { log.add("detach_crash_client"); }
};

class FakeSettings final : public services::SettingsService {
 public:
  CallLog log;
  // The provider route: no key unless a test sets one.
  tl::expected<std::string, std::string> provider_key = tl::unexpected(std::string("OpenAI API key not configured."));
  tl::expected<void, std::string> insert_result;  // success unless set
  std::vector<services::TranscriptEntry> inserted() const;
  std::optional<std::string> provider_endpoint;  // set: every provider's address
  std::function<void()> on_insert;               // called at each insert (benchmarks stamp it)
  tl::expected<json::Json, std::string> config = json::Json{{"hotkey", "Ctrl+Win"}, {"trigger_mode", "ptt"}};
  tl::expected<std::optional<std::string>, std::string> token = std::optional<std::string>{};
  tl::expected<std::filesystem::path, std::string> config_dir = std::filesystem::path("/nonexistent/config");
  bool openai_key = false;

  void migrate_legacy_data() override { log.add("migrate_legacy_data"); }
  tl::expected<json::Json, std::string> load_config() override {
    log.add("load_config");
    return config;
  }
  // Saves into `config` unless `save_error` is set.
  std::optional<services::ConfigSaveError> save_error;
  tl::expected<void, services::ConfigSaveError> save_config(const framework::AppHandle&, const json::Json& value) override {
    log.add("save_config");
    if (save_error) return tl::unexpected(*save_error);
    config = value;
    return {};
  }
  json::Json default_config() override { return json::Json::object(); }
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    log.add("read_account_token");
    return token;
  }
  bool openai_key_in_environment() override { return openai_key; }
  tl::expected<std::filesystem::path, std::string> app_config_dir() override { return config_dir; }
  // Paste-last's text; none (an empty history) unless set.
  tl::expected<std::optional<std::string>, std::string> newest_transcript = std::optional<std::string>{};
  tl::expected<std::optional<std::string>, std::string> last_transcript_text() override { return newest_transcript; }
  ConfigWatcherThreads make_config_watcher(framework::AppHandle, std::filesystem::path, WorkerStopFlag) override;
  // The model table of the providers ("groq" swaps a "gpt-" model for "whisper-large-v3-turbo").
  services::ProviderRoute provider_route(std::string_view provider, std::string_view configured_model) override;
  tl::expected<void, std::string> insert_transcript(const services::TranscriptEntry& entry,
                                                    std::shared_ptr<Clock> clock) override;

 private:
  mutable std::mutex mutex_;
  std::vector<services::TranscriptEntry> inserted_;
};

// A transcriber that answers from a script, one result per call (the last one repeats).
class FakeTranscriber final : public services::Transcriber {
 public:
  std::vector<tl::expected<services::TranscriptionResult, services::TranscribeError>> script;
  bool uses_style_prompt = false;
  // Called with the call's index before it answers (a test may hold a transcription here).
  std::function<void(std::size_t)> before_answer;
  std::vector<std::size_t> sample_counts() const;

  tl::expected<services::TranscriptionResult, services::TranscribeError> transcribe(
      std::span<const float> samples) override;
  bool style_prompt() const override { return uses_style_prompt; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> counts_;
};

class FakeTranscription final : public services::TranscriptionService {
 public:
  CallLog log;
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
  std::optional<std::string> build_error;  // set: both constructors fail with it

  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_api_transcriber(std::string, std::string language,
                                                                                        std::string model,
                                                                                        std::string endpoint) override;
  tl::expected<std::shared_ptr<services::Transcriber>, std::string> make_managed_transcriber(
      std::string, std::string base_url, std::string language) override;
  std::string base_url = "https://managed.test";
  std::string managed_base_url() override { return base_url; }
  void prewarm_connection(std::string base_url, std::string) override { log.add("prewarm:" + base_url); }
  std::string filter_hallucinations(std::string_view text) override { return std::string(text); }
  bool is_prompt_echo(std::string_view, std::string_view) override { return false; }
  std::string fix_terminal_punctuation(std::string_view text, std::optional<bool>) override { return std::string(text); }
  // The ids model_path knows, with their paths; every other id is unknown.
  std::map<std::string, std::filesystem::path> known_models;
  tl::expected<std::filesystem::path, std::string> model_path(const framework::AppHandle&, std::string_view id) override {
    if (auto it = known_models.find(std::string(id)); it != known_models.end()) return it->second;
    return tl::unexpected("Unknown local model '" + std::string(id) + "'");
  }
  tl::expected<std::filesystem::path, std::string> models_dir(const framework::AppHandle&) override {
    return std::filesystem::path("/nonexistent/models");
  }
  tl::expected<json::Json, std::string> download_model_file(const framework::AppHandle&, std::string_view id) override {
    return tl::unexpected("Unknown local model '" + std::string(id) + "'");
  }
};

class FakeSound final : public services::SoundService {
 public:
  void play_injection_notify() override { plays_.fetch_add(1); }
  int plays() const { return plays_.load(); }

 private:
  std::atomic<int> plays_{0};
};

// The program's context as the core needs it: the pill window declared, no pages.
class FakeFrontend final : public services::FrontendService {
 public:
  services::EmbeddedAssetTable embedded_assets() override { return {}; }
  tl::expected<framework::AppContext, std::string> build_app_context(services::EmbeddedAssetTable) override;
};

struct FakeNeighbours {
  std::shared_ptr<FakeTranscription> transcription = std::make_shared<FakeTranscription>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeSound> sound = std::make_shared<FakeSound>();
  std::shared_ptr<FakeFrontend> frontend = std::make_shared<FakeFrontend>();
  // The neighbours record of these fakes.
  services::Neighbours neighbours() const;
};

}  // namespace duz::core::fakes
