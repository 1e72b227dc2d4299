// Stand-ins for neighbours whose subsystems are not built into this program yet: operations
// answer "not available in this build", threads return at once, pure helpers answer the
// neutral value. The frontend stand-in builds a context with the pill window declared.
#include <fmt/format.h>

#include "core/commands/unavailable_commands.hpp"
#include "core/services/neighbours.hpp"

namespace duz::core::services {

// Turns a delivery failure into text. Unsafe passes its detail through unchanged, the next two
// kinds build a message around their data, and the last two answer fixed texts that ignore detail.
std::string DeliveryError::text() const {
  switch (kind) {
    case Kind::Unsafe: return detail;
    case Kind::ClipboardUnavailable: return fmt::format("clipboard unavailable after retries ({})", detail);
    case Kind::ForegroundChanged:
      // With expected_window 12 and current_window 34 this ends in "(12 -> Some(34))"; without a
      // current window it ends in "(12 -> None)".
      return fmt::format("foreground changed between probe and send ({} -> {})", expected_window,
                         current_window ? fmt::format("Some({})", *current_window) : std::string("None"));
    case Kind::NoSafeDestination: return "no safe destination";
    case Kind::NotRequested: return "delivery not requested";
  }
  // Reached just when kind holds a value that none of the cases names, since each case returns.
  return detail;
}

namespace {

// Makes an owned string per call, because the services carry their errors as std::string; the
// wording itself stays in kNotAvailable.
std::string unbuilt() { return std::string(commands::kNotAvailable); }

class UnbuiltAudio final : public AudioService {
 public:
  // The receiver is taken by value and goes away with the call, so no command sent to it is acted
  // on.
  void audio_control_loop(Receiver<AudioCommand>, framework::AppHandle) override {}
  tl::expected<std::vector<std::string>, std::string> enumerate_capture_devices() override {
    // An error, not an empty list, so that a caller can tell "cannot look for devices" from "no
    // device found".
    return tl::unexpected(unbuilt());
  }
  CaptureCounters capture_counters() const override { return {}; }
  void reset_capture_counters() override {}
  void record_golden_clip(std::span<const float>) override {}
};

class UnbuiltTranscription final : public TranscriptionService {
 public:
  tl::expected<std::shared_ptr<Transcriber>, std::string> make_api_transcriber(std::string, std::string, std::string,
                                                                              std::string) override {
    return tl::unexpected(unbuilt());
  }
  tl::expected<std::shared_ptr<Transcriber>, std::string> make_managed_transcriber(std::string, std::string,
                                                                                  std::string) override {
    return tl::unexpected(unbuilt());
  }
  std::string managed_base_url() override { return {}; }
  void prewarm_connection(std::string, std::string) override {}
  // The text passes through unfiltered, as an owned copy that does not depend on how long the
  // caller's view stays valid.
  std::string filter_hallucinations(std::string_view text) override { return std::string(text); }
  // False is the neutral answer: true would mark dictated text as an echo.
  bool is_prompt_echo(std::string_view, std::string_view) override { return false; }
  // The question hint is ignored, so text that arrives without a final mark leaves without one.
  std::string fix_terminal_punctuation(std::string_view text, std::optional<bool>) override {
    return std::string(text);
  }
  tl::expected<std::filesystem::path, std::string> model_path(const framework::AppHandle&, std::string_view) override {
    return tl::unexpected(unbuilt());
  }
  tl::expected<std::filesystem::path, std::string> models_dir(const framework::AppHandle&) override {
    return tl::unexpected(unbuilt());
  }
  tl::expected<json::Json, std::string> download_model_file(const framework::AppHandle&, std::string_view) override {
    return tl::unexpected(unbuilt());
  }
};

class UnbuiltDesktop final : public DesktopService {
 public:
  // Nothing listens for chords in a build without desktop integration; that is no failure.
  tl::expected<void, std::string> register_hotkey(const framework::AppHandle&, const std::string&,
                                                  std::string_view) override {
    return {};
  }
  // Answers the requested chord itself, so the effective hotkey equals the configured one.
  std::string effective_hotkey(std::string_view hotkey, std::string_view) override { return std::string(hotkey); }
  void toggle_recording(const framework::AppHandle&) override {}
  void clear_auto_start_pending() override {}
  void paste_last_bridge_thread(Receiver<PasteLastSignal>, framework::AppHandle) override {}
  void paste_last_hook_thread(Sender<PasteLastSignal>) override {}
  // This probe can report a reason and does; foreground_window below has no error channel, so
  // there the absence of a window is the answer.
  tl::expected<TextTarget, std::string> probe_text_target(std::optional<WindowHandle>) override {
    return tl::unexpected(unbuilt());
  }
  std::optional<WindowHandle> foreground_window() override { return std::nullopt; }
  ProbeReport probe_target_blocking(std::optional<WindowHandle>, const std::vector<std::optional<WindowHandle>>&,
                                    const std::vector<std::optional<WindowHandle>>&,
                                    const std::optional<TextTarget>&) override {
    return {};
  }
  // The kind is Unsafe because DeliveryError::text() returns that kind's detail unchanged, so the
  // reader sees the plain "not available" text. ClipboardUnavailable, for one, would wrap it in
  // "clipboard unavailable after retries (...)".
  InjectOutcome inject_text(const std::string&, const DeliveryTarget&) override {
    return InjectOutcome{InjectOutcome::Kind::Refused, DeliveryError{DeliveryError::Kind::Unsafe, unbuilt()}, {}};
  }
  // Returns without looking at the stop flag, so joining this thread does not depend on the flag
  // being set.
  void foreground_tracker_thread(framework::AppHandle, WorkerStopFlag) override {}
  void pill_hit_test_thread(framework::AppHandle, WorkerStopFlag) override {}
  void pill_watchdog(const framework::WindowRef&, PillEvent) override {}
  // No tray in a build without desktop integration; that is no failure.
  tl::expected<void, std::string> setup_tray(const framework::AppHandle&, TrayIconHandler) override { return {}; }
  void resync_tray(const framework::AppHandle&) override {}
  void rebuild_tray_microphones(const framework::AppHandle&, const std::vector<std::string>&) override {}
  void duck(const framework::AppHandle&) override {}
  void restore(const framework::AppHandle&) override {}
};

// Of these operations, updater_install is the one whose result can carry a failure, so it reports
// one; the void ones do nothing.
class UnbuiltAccount final : public AccountService {
 public:
  void update_check_loop(framework::AppHandle) override {}
  void check_for_updates_once(framework::AppHandle) override {}
  void check_for_updates(framework::AppHandle, bool) override {}
  void update_channel_changed(framework::AppHandle) override {}
  tl::expected<json::Json, std::string> updater_install(framework::AppHandle) override {
    return tl::unexpected(unbuilt());
  }
  void tier_refresh(framework::AppHandle) override {}
  void init_crash_reporting(framework::AppHandle) override {}
  // Agrees with init_crash_reporting, which binds no client here; closing and detaching therefore
  // have nothing to act on.
  bool crash_client_bound() const override { return false; }
  void close_crash_client(std::chrono::milliseconds) override {}
  void detach_crash_client() override {}
};

class UnbuiltFrontend final : public FrontendService {
 public:
  EmbeddedAssetTable embedded_assets() override { return {}; }
  // Fills the context from build macros and literals and ignores the asset table, so the empty
  // table from embedded_assets is enough. It has no error path, which lets start-up go on without
  // the real frontend.
  tl::expected<framework::AppContext, std::string> build_app_context(EmbeddedAssetTable) override {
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
    // The window is declared hidden and without focus, so creating it neither shows it nor takes
    // the keyboard from the program in use.
    pill.visible = false;
    pill.decorations = false;
    pill.transparent = true;
    pill.always_on_top = true;
    pill.skip_taskbar = true;
    pill.focus = false;
    // Stores a copy, so every field of the description has to be set before this line.
    context.windows.push_back(pill);
    return context;
  }
};

class UnbuiltSettings final : public SettingsService {
 public:
  void migrate_legacy_data() override {}
  // Without the settings store every key reads as absent, as with a missing "config.json".
  tl::expected<json::Json, std::string> load_config() override { return json::Json::object(); }
  tl::expected<void, ConfigSaveError> save_config(const framework::AppHandle&, const json::Json&) override {
    // Kind::Other makes ConfigSaveError::text() return the message as it stands; DeviceUnavailable
    // would present it as the name of an input device.
    return tl::unexpected(ConfigSaveError{ConfigSaveError::Kind::Other, unbuilt()});
  }
  json::Json default_config() override { return json::Json::object(); }
  // Success holding an empty optional: the read worked and no token is stored. An error would mean
  // that the credential store failed.
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    return std::optional<std::string>{};
  }
  // The key holds an error, which sends build_transcriber on to the account token. The configured
  // model comes back unchanged, so it does not count as a substitution.
  ProviderRoute provider_route(std::string_view, std::string_view model) override {
    return ProviderRoute{tl::unexpected(unbuilt()), std::string(model), {}};
  }
  tl::expected<void, std::string> insert_transcript(const TranscriptEntry&, std::shared_ptr<Clock>) override {
    return tl::unexpected(unbuilt());
  }
  // No folder is read or watched without the settings store; its stand-in watcher does nothing.
  tl::expected<std::filesystem::path, std::string> app_config_dir() override { return std::filesystem::path(); }
  tl::expected<std::optional<std::string>, std::string> last_transcript_text() override {
    // An error here keeps a missing history apart from an empty one, which would be a success
    // without text.
    return tl::unexpected(unbuilt());
  }
  ConfigWatcherThreads make_config_watcher(framework::AppHandle, std::filesystem::path, WorkerStopFlag) override {
    // Both members hold callable empty bodies, because invoking an empty std::function throws
    // std::bad_function_call.
    return {[] {}, [] {}};
  }
};

// No confirmation sound in a build without a sound player; that is no failure.
class UnbuiltSound final : public SoundService {
 public:
  void play_injection_notify() override {}
};

}  // namespace

Neighbours unbuilt_neighbours() {
  return Neighbours{std::make_shared<UnbuiltAudio>(),   std::make_shared<UnbuiltTranscription>(),
                    std::make_shared<UnbuiltDesktop>(), std::make_shared<UnbuiltAccount>(),
                    std::make_shared<UnbuiltFrontend>(), std::make_shared<UnbuiltSettings>(),
                    std::make_shared<UnbuiltSound>()};
}

}  // namespace duz::core::services
