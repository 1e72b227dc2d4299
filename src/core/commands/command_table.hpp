#pragma once
// The command surface: the 39 commands the pages call, each mapped to its body, and the
// invoke handler that dispatches a call.
//
// Dispatch of one call: the name is compared exactly with the table (else the framework
// answers "Command {} not found"); a command that runs at once extracts its arguments
// (args.hpp), checks the calling window's label, runs its body and answers; one of the eight
// task commands moves the whole call into a task on the runtime, which does the same and
// answers when it finishes; the four history commands do the same on one serial queue over
// the blocking pool.
// Extraction failures and window refusals run nothing of the body. A body that throws
// answers "{name} failed: internal error" (the exception is logged at Error).
//
// Window checks: "pill_ready" and "set_pill_frame" act only from "main" ("pill_ready is
// pill-only", "set_pill_frame is pill-only"); "updater_install" only from "dashboard"
// ("updater_install is not allowed from window {label}"); the six token and key commands
// ("auth_get_token", "auth_set_token", "auth_clear_token", "provider_key_set",
// "provider_key_has", "provider_key_clear") only from "dashboard" ("{name} is dashboard-only"):
// no other page needs them, and the pill must never read the account token; "auth_changed"
// from another window than "dashboard" logs "auth_changed ignored from non-dashboard window
// '{label}'" at Warn (target vozozivorize_dod::auth_gate) and answers null.
//
// Bodies: CommandBodies holds one function per command, taking its extracted arguments. The
// core's own come from `default_command_bodies`; the composition root (src/wiring/) sets the
// members whose bodies belong to another subsystem. A member left unset (the core run alone,
// as in its unit tests) answers kNoBody.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/shared_records.hpp"
#include "framework/app.hpp"
#include "util/json.hpp"

namespace duz::core::commands {

using CommandResult = tl::expected<json::Json, std::string>;

inline constexpr std::string_view kNoBody = "no body is wired for this command";

// What a body knows of its call.
struct CommandContext {
  framework::AppHandle app;
  std::string window_label;
};

// AtOnce: on the calling thread (the event loop). Task: on the runtime's task pool. Serial:
// on one queue over the blocking pool, one call after another in the order they came, for
// the history commands: a body may wait on a file another process holds (the database waits
// up to its busy time-out), so the event loop must keep answering, and a "history_clear" sent
// with a "history_get" must be done, and answered, before the get reads.
enum class Runs { AtOnce, Task, Serial };

enum class WindowRule {
  Any,
  PillOnly,        // refused from any window but "main"
  DashboardOnly,   // refused from any window but "dashboard"
  DashboardSecret, // the same for the token and key commands, with "{name} is dashboard-only"
  DashboardQuiet,  // from another window: a warning, null answered, nothing done
};

struct SetPillFrameArgs {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct CommandBodies {
  using Plain = std::function<CommandResult(const CommandContext&)>;
  template <typename... A>
  using With = std::function<CommandResult(const CommandContext&, A...)>;

  Plain get_config;
  With<const json::Json& /*config*/> set_config;
  Plain pill_ready;
  Plain get_devices;
  Plain has_api_key;
  With<std::optional<std::int64_t> /*limit*/, std::optional<std::int64_t> /*offset*/> history_get;
  With<bool /*authenticated*/> auth_changed;
  Plain history_stats;
  Plain history_clear;
  Plain stop_recording;
  Plain auth_get_token;
  With<const std::string& /*token*/> auth_set_token;
  Plain open_dashboard;
  With<const SetPillFrameArgs&> set_pill_frame;
  Plain updater_status;
  Plain start_recording;
  Plain get_diagnostics;
  Plain updater_install;
  Plain cancel_recording;
  Plain auth_clear_token;
  With<const std::string& /*provider*/, const std::string& /*key*/> provider_key_set;
  With<const std::string& /*provider*/> provider_key_has;
  Plain open_mic_settings;
  Plain open_upgrade_page;
  Plain check_text_target;
  Plain list_local_models;
  With<const std::string& /*modelId*/> delete_local_model;
  With<const std::string& /*provider*/> provider_key_clear;
  Plain get_recording_state;
  Plain start_auto_dictation;
  With<const std::string& /*modelId*/> download_local_model;
  Plain toggle_recording_cmd;
  Plain get_effective_hotkey;
  With<const std::vector<HitRect>& /*regions*/> set_pill_hit_regions;
  With<std::int64_t /*days*/> history_daily_totals;
  Plain paste_last_transcript;
  Plain get_telemetry_consent;
  With<bool /*granted*/> set_telemetry_consent;
  With<bool /*armed*/> set_pill_dismiss_armed;
};

// The core's own bodies; the members of other subsystems are left unset.
CommandBodies default_command_bodies();

struct CommandInfo {
  std::string_view name;
  Runs runs;
  WindowRule window;
};

// The 39 commands in table order.
const std::vector<CommandInfo>& command_table();
const CommandInfo* find_command(std::string_view name);

// The invoke handler registered on the application builder.
framework::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies);

// Runs one call to its answer on the calling thread (extraction, window check, body). The
// invoke handler uses it directly for commands that run at once and inside the task for the
// others; tests call it to run a command synchronously.
CommandResult run_command(const CommandBodies& bodies, const CommandInfo& info, const CommandContext& context,
                          const framework::Payload& payload);

}  // namespace duz::core::commands
