/*
 * Answers page calls by reading shared records under their locks, or by passing the work to
 * neighbour services and framework windows. Queries copy what they need out of a record into the
 * JSON answer, and bodies that only act answer null. An expected error from a service becomes the
 * command's error text. Follow-up work after a sign-in change goes to spawned tasks, so the answer
 * does not wait for it. The two pill setters write their record first and signal the change
 * afterwards, so a reader woken by the signal finds the new value.
 */
#include "core/commands/inline_commands.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/events.hpp"
#include "core/log_targets.hpp"
#include "core/services/neighbours.hpp"
#include "core/session_control.hpp"
#include "core/shared_records.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core::commands {

using json::Json;

// The gate flag is set before any window work, so code that reads it from then on sees the new
// sign-in state. Window and event results are discarded, so a failed show, hide or emit does not
// stop the later steps, and the answer is still null.
CommandResult auth_changed_command(const CommandContext& ctx, bool authenticated) {
  const auto& app = ctx.app;
  auto gate = app->state<AuthGateState>();
  auto neighbours = app->state<services::Neighbours>();
  gate->authenticated.exchange(authenticated);
  auto pill = app->get_window("main");
  if (authenticated) {
    // A sign-in that arrives before the pill's first frame only records the flag here; the pill is
    // not shown by this call.
    if (pill && gate->pill_first_frame.load()) {
      neighbours->desktop->pill_watchdog(pill, services::PillEvent::Revealed);
      (void)pill->show();
    }
  } else {
    if (pill) (void)pill->hide();
    // The guard is a temporary that dies with this statement, so the state lock is already free
    // when the cancel task starts.
    bool recording = app->state<SharedAppState>()->lock(sites::kAuthChanged)->is_recording;
    if (recording) {
      spawn([app] { (void)cancel_session(app); });
    }
  }
  (void)events::emit_event_bool(app, events::names::kAuthChanged, authenticated);
  // The task captures its own copies of account and app, because this function's locals are gone
  // once it has answered.
  auto account = neighbours->account;
  spawn([account, app] { account->tier_refresh(app); });
  return Json(nullptr);
}

CommandResult get_recording_state_command(const CommandContext& ctx) {
  return Json(ctx.app->state<SharedAppState>()->lock(sites::kGetRecordingState)->is_recording);
}

CommandResult updater_status_command(const CommandContext& ctx) {
  bool installing;
  std::optional<std::string> version;
  std::optional<std::uint64_t> found_at;
  {
    // The inner block limits the lock to copying three fields; the JSON is built after it is
    // released.
    auto state = ctx.app->state<UpdaterState>()->lock(kUpdaterLogTarget, "status");
    installing = state->phase == UpdaterPhase::Installing;
    if (state->offer) version = state->offer->version;
    found_at = state->found_at;
  }
  return Json{{"installing", installing}, {"version", json::optional(version)}, {"found_at", json::optional(found_at)}};
}

CommandResult updater_install_command(const CommandContext& ctx) {
  return ctx.app->state<services::Neighbours>()->account->updater_install(ctx.app);
}

CommandResult get_devices_command(const CommandContext& ctx) {
  auto devices = ctx.app->state<services::Neighbours>()->audio->enumerate_capture_devices();
  if (!devices) return tl::unexpected(devices.error());
  return Json(*devices);
}

CommandResult get_diagnostics_command(const CommandContext& ctx) {
  const auto& app = ctx.app;
  auto neighbours = app->state<services::Neighbours>();
  auto config = neighbours->settings->load_config();
  if (!config) return tl::unexpected(config.error());
  const Json defaults = neighbours->settings->default_config();
  // Looks in the loaded config first, then in the defaults, and gives null when neither has the
  // key. Only a missing key falls back: a config holding "hotkey": null answers null even if the
  // defaults name a hotkey.
  auto value = [&](const char* key) -> Json {
    if (auto it = config->find(key); it != config->end()) return *it;
    if (auto it = defaults.find(key); it != defaults.end()) return *it;
    return Json(nullptr);
  };
  bool has_api_key = neighbours->settings->openai_key_in_environment();
  Json local_model = value("local_model");
  bool is_recording = false;
  bool has_text_target = false;
  bool model_downloaded = false;
  {
    auto state = app->state<SharedAppState>()->lock(sites::kGetDiagnostics);
    is_recording = state->is_recording;
    has_text_target = state->text_target.has_value();
    // A local_model that is not a string, or has no path, leaves model_downloaded false.
    if (local_model.is_string()) {
      if (auto path = neighbours->transcription->model_path(app, local_model.get<std::string>())) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link at the path counts as
        // downloaded. A file-system error is caught in ec and counts as not downloaded.
        model_downloaded = std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found && !ec;
      }
    }
  }
  Json answer = Json::object();
  answer["platform"] = "linux";
  answer["is_recording"] = is_recording;
  answer["has_api_key"] = has_api_key;
  answer["has_text_target"] = has_text_target;
  answer["language"] = value("language");
  answer["hotkey"] = value("hotkey");
  answer["auto_paste"] = value("auto_paste");
  answer["auto_start"] = value("auto_start");
  answer["input_device"] = value("input_device");
  answer["transcription_mode"] = value("transcription_mode");
  answer["local_model"] = local_model;
  answer["local_model_downloaded"] = model_downloaded;
  answer["openai_model"] = value("openai_model");
  answer["detection_preset"] = value("detection_preset");
  answer["trigger_mode"] = value("trigger_mode");
  return answer;
}

CommandResult open_mic_settings_command(const CommandContext& ctx) {
  const auto& opener = ctx.app->services().opener;
  if (!opener) return tl::unexpected(framework::service_not_registered("opener"));
  if (auto opened = opener->open_sound_settings(); !opened) return tl::unexpected(opened.error());
  return Json(nullptr);
}

// The whole list is checked before the record is touched, so one invalid region leaves the
// previous set in force. Exactly kMaxHitRegions entries are accepted, and an empty list replaces
// the old set with none.
CommandResult set_pill_hit_regions_command(const CommandContext& ctx, const std::vector<HitRect>& regions) {
  if (regions.size() > kMaxHitRegions) {
    return tl::unexpected(fmt::format("too many pill hit regions: {} (max {})", regions.size(), kMaxHitRegions));
  }
  for (const auto& r : regions) {
    if (!r.is_valid()) return tl::unexpected(fmt::format("invalid pill hit region: {}", r.debug_text()));
  }
  auto record = ctx.app->state<HitRegions>();
  *record->lock(kPillHitTestLogTarget, "") = regions;
  // Signalled after the assignment's temporary guard has been released, so a woken reader is not
  // blocked by this call's lock.
  record->changes.note();
  return Json(nullptr);
}

CommandResult set_pill_dismiss_armed_command(const CommandContext& ctx, bool armed) {
  ctx.app->state<DismissArm>()->armed.store(armed);
  // Uses try_state because the regions record may not be registered; the flag is stored either
  // way, and only the signal is skipped.
  if (auto regions = ctx.app->try_state<HitRegions>()) regions->changes.note();
  return Json(nullptr);
}

}  // namespace duz::core::commands
