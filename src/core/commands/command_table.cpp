/*
 * Takes a page's call by command name, runs the matching body and answers with its result or an
 * error text. make_invoke_handler finds the command and runs it on the spot, on the history queue
 * or as a task; each way leads to run_command. The table row found there extracts the arguments
 * and passes them to `call`, which checks the window and then runs the body. The table is fixed,
 * while the bodies are handed in, so a listed command may have none. Queued work relies on table
 * rows staying valid until the program ends.
 */
#include "core/commands/command_table.hpp"

#include <fmt/format.h>

#include "core/commands/args.hpp"
#include "core/commands/inline_commands.hpp"
#include "core/dashboard.hpp"
#include "core/glue/glue_commands.hpp"
#include "core/paste_last.hpp"
#include "core/pill_window.hpp"
#include "core/session/session_commands.hpp"
#include "core/text_target.hpp"
#include "core/log_targets.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::core::commands {

namespace {

using json::Json;

// Takes one extracted argument or returns its failure from the enclosing dispatcher.
#define DUZ_ARG(var, expr)                                    \
  auto var##_result = (expr);                                 \
  if (!var##_result) return tl::unexpected(var##_result.error()); \
  auto& var = *var##_result

// The window refusal of a command, or none when the calling window may use it.
std::optional<CommandResult> window_refusal(const CommandInfo& info, const CommandContext& ctx) {
  // Rules compare exact window labels: "main" is the pill and "dashboard" the dashboard. The
  // refusals differ in their text, which the page receives as the error.
  switch (info.window) {
    case WindowRule::Any: return std::nullopt;
    case WindowRule::PillOnly:
      if (ctx.window_label == "main") return std::nullopt;
      return CommandResult(tl::unexpected(fmt::format("{} is pill-only", info.name)));
    case WindowRule::DashboardOnly:
      if (ctx.window_label == "dashboard") return std::nullopt;
      return CommandResult(tl::unexpected(fmt::format("{} is not allowed from window {}", info.name, ctx.window_label)));
    case WindowRule::DashboardSecret:
      if (ctx.window_label == "dashboard") return std::nullopt;
      return CommandResult(tl::unexpected(fmt::format("{} is dashboard-only", info.name)));
    case WindowRule::DashboardQuiet:
      if (ctx.window_label == "dashboard") return std::nullopt;
      DUZ_WARN(kAuthGateLogTarget, "{} ignored from non-dashboard window '{}'", info.name, ctx.window_label);
      // The quiet rule answers null as a success, so the calling page sees no error and only the
      // log tells that the body did not run.
      return CommandResult(Json(nullptr));
  }
  // Leaving the switch means the call is allowed, so a new window rule needs a case of its own
  // above.
  return std::nullopt;
}

// Calls a body after the window check; an unset body answers kNoBody.
template <typename Body, typename... A>
CommandResult call(const Body& body, const CommandInfo& info, const CommandContext& ctx, A&&... args) {
  // The window comes first: a page in the wrong window gets the refusal even when the command has
  // no body.
  if (auto refusal = window_refusal(info, ctx)) return *refusal;
  if (!body) return CommandResult(tl::unexpected(std::string(kNoBody)));
  return body(ctx, std::forward<A>(args)...);
}

using Dispatch = CommandResult (*)(const CommandBodies&, const CommandInfo&, const CommandContext&, const Args&);

// The dispatcher is a plain function pointer, so a row cannot capture state. Bodies, context and
// arguments are passed in on each call, which lets one constant table serve different sets of
// bodies.
struct Entry {
  CommandInfo info;
  Dispatch dispatch;
};

// A command without arguments: the payload is never looked at.
#define DUZ_PLAIN(member) \
  [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args&) { return call(b.member, i, c); }

// Built once on first use and never changed, so pointers to its rows stay valid. A new command
// needs a row here and a member in CommandBodies; its `runs` value decides which thread does the
// work.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = {
      {{"get_config", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_config)},
      {{"set_config", Runs::AtOnce, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // Extraction happens before `call`, so an argument failure is reported ahead of a window
         // refusal. The lambda states its return type because DUZ_ARG returns an error object and
         // `call` a CommandResult, which deduction could not unite.
         DUZ_ARG(config, a.value("config"));
         return call(b.set_config, i, c, config);
       }},
      {{"pill_ready", Runs::AtOnce, WindowRule::PillOnly}, DUZ_PLAIN(pill_ready)},
      {{"get_devices", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_devices)},
      {{"has_api_key", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(has_api_key)},
      {{"history_get", Runs::Serial, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // Both may be left out: {"limit": 20} reaches the body as a limit of 20 and no offset,
         // and what an absent value means is left to the body.
         DUZ_ARG(limit, a.optional_i64("limit"));
         DUZ_ARG(offset, a.optional_i64("offset"));
         return call(b.history_get, i, c, limit, offset);
       }},
      {{"auth_changed", Runs::AtOnce, WindowRule::DashboardQuiet},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // The quiet rule covers well-formed calls only: from "main", {"authenticated": true} is
         // answered with null, but a call without the key gets the missing-key error.
         DUZ_ARG(authenticated, a.boolean("authenticated"));
         return call(b.auth_changed, i, c, authenticated);
       }},
      {{"history_stats", Runs::Serial, WindowRule::Any}, DUZ_PLAIN(history_stats)},
      {{"history_clear", Runs::Serial, WindowRule::Any}, DUZ_PLAIN(history_clear)},
      {{"stop_recording", Runs::Task, WindowRule::Any}, DUZ_PLAIN(stop_recording)},
      {{"auth_get_token", Runs::AtOnce, WindowRule::DashboardSecret}, DUZ_PLAIN(auth_get_token)},
      {{"auth_set_token", Runs::AtOnce, WindowRule::DashboardSecret},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(token, a.string("token"));
         return call(b.auth_set_token, i, c, token);
       }},
      {{"open_dashboard", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(open_dashboard)},
      {{"set_pill_frame", Runs::AtOnce, WindowRule::PillOnly},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // Sizes are unsigned, but positions are signed, since a screen left of or above the
         // primary one has negative coordinates. The braces below fill SetPillFrameArgs by
         // position, so their order must follow its fields.
         DUZ_ARG(width, a.u32("width"));
         DUZ_ARG(height, a.u32("height"));
         DUZ_ARG(x, a.i32("x"));
         DUZ_ARG(y, a.i32("y"));
         return call(b.set_pill_frame, i, c, SetPillFrameArgs{width, height, x, y});
       }},
      {{"updater_status", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(updater_status)},
      {{"start_recording", Runs::Task, WindowRule::Any}, DUZ_PLAIN(start_recording)},
      {{"get_diagnostics", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_diagnostics)},
      {{"updater_install", Runs::Task, WindowRule::DashboardOnly}, DUZ_PLAIN(updater_install)},
      {{"cancel_recording", Runs::Task, WindowRule::Any}, DUZ_PLAIN(cancel_recording)},
      {{"auth_clear_token", Runs::AtOnce, WindowRule::DashboardSecret}, DUZ_PLAIN(auth_clear_token)},
      {{"provider_key_set", Runs::AtOnce, WindowRule::DashboardSecret},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // Arguments are checked in this order and the first failure ends the call, so if both are
         // missing the page hears only of `provider`.
         DUZ_ARG(provider, a.string("provider"));
         DUZ_ARG(key, a.string("key"));
         return call(b.provider_key_set, i, c, provider, key);
       }},
      {{"provider_key_has", Runs::AtOnce, WindowRule::DashboardSecret},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(provider, a.string("provider"));
         return call(b.provider_key_has, i, c, provider);
       }},
      {{"open_mic_settings", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(open_mic_settings)},
      {{"open_upgrade_page", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(open_upgrade_page)},
      {{"check_text_target", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(check_text_target)},
      {{"list_local_models", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(list_local_models)},
      {{"delete_local_model", Runs::Task, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // The key is matched exactly, capital letter included; "model_id" would count as missing.
         DUZ_ARG(model_id, a.string("modelId"));
         return call(b.delete_local_model, i, c, model_id);
       }},
      {{"provider_key_clear", Runs::AtOnce, WindowRule::DashboardSecret},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(provider, a.string("provider"));
         return call(b.provider_key_clear, i, c, provider);
       }},
      {{"get_recording_state", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_recording_state)},
      {{"start_auto_dictation", Runs::Task, WindowRule::Any}, DUZ_PLAIN(start_auto_dictation)},
      {{"download_local_model", Runs::Task, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(model_id, a.string("modelId"));
         return call(b.download_local_model, i, c, model_id);
       }},
      {{"toggle_recording_cmd", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(toggle_recording_cmd)},
      {{"get_effective_hotkey", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_effective_hotkey)},
      {{"set_pill_hit_regions", Runs::AtOnce, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(regions, a.hit_rects("regions"));
         return call(b.set_pill_hit_regions, i, c, regions);
       }},
      {{"history_daily_totals", Runs::Serial, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         // Required, unlike the limit and offset of history_get: a call without it fails before
         // the queue's work reaches the body.
         DUZ_ARG(days, a.i64("days"));
         return call(b.history_daily_totals, i, c, days);
       }},
      {{"paste_last_transcript", Runs::Task, WindowRule::Any}, DUZ_PLAIN(paste_last_transcript)},
      {{"get_telemetry_consent", Runs::AtOnce, WindowRule::Any}, DUZ_PLAIN(get_telemetry_consent)},
      {{"set_telemetry_consent", Runs::AtOnce, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(granted, a.boolean("granted"));
         return call(b.set_telemetry_consent, i, c, granted);
       }},
      {{"set_pill_dismiss_armed", Runs::AtOnce, WindowRule::Any},
       [](const CommandBodies& b, const CommandInfo& i, const CommandContext& c, const Args& a) -> CommandResult {
         DUZ_ARG(armed, a.boolean("armed"));
         return call(b.set_pill_dismiss_armed, i, c, armed);
       }},
  };
  return table;
}

// The one queue of the history commands; never destroyed, as the pools are not.
SerialQueue& history_queue() {
  // Created when the first history command arrives, and only once even if two threads get here
  // together. The four Serial rows share it.
  static SerialQueue* queue = new SerialQueue(blocking_pool());
  return *queue;
}

// A linear search in table order, matching the exact name. If two rows had the same name, the
// second would never be reached.
const Entry* find_entry(std::string_view name) {
  for (const auto& e : entries()) {
    if (e.info.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

// Fills in the standard bodies. A member set neither here nor by add_session_commands stays empty,
// and its command then answers kNoBody.
CommandBodies default_command_bodies() {
  CommandBodies b;
  b.get_devices = get_devices_command;
  b.auth_changed = auth_changed_command;
  b.updater_status = updater_status_command;
  b.updater_install = updater_install_command;
  b.get_recording_state = get_recording_state_command;
  b.get_diagnostics = get_diagnostics_command;
  b.open_mic_settings = open_mic_settings_command;
  b.get_effective_hotkey = glue::get_effective_hotkey_command;
  b.toggle_recording_cmd = glue::toggle_recording_cmd_command;
  b.open_upgrade_page = glue::open_upgrade_page_command;
  b.set_pill_hit_regions = set_pill_hit_regions_command;
  b.set_pill_dismiss_armed = set_pill_dismiss_armed_command;
  b.pill_ready = pill_ready_command;
  b.set_pill_frame = set_pill_frame_command;
  b.check_text_target = check_text_target_command;
  b.paste_last_transcript = paste_last_transcript_command;
  // Adapts show_dashboard, which needs only the app handle: its error text is passed on, and
  // success becomes JSON null.
  b.open_dashboard = [](const CommandContext& c) -> CommandResult {
    if (auto shown = show_dashboard(c.app); !shown) return tl::unexpected(shown.error());
    return Json(nullptr);
  };
  // Runs last, so an assignment it makes to a member already set above would take its place.
  session::add_session_commands(b);
  return b;
}

const std::vector<CommandInfo>& command_table() {
  // A separate copy of the descriptions in table order. find_command points into the rows
  // themselves, so compare entries of the two by name and not by address.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

const CommandInfo* find_command(std::string_view name) {
  const Entry* e = find_entry(name);
  return e ? &e->info : nullptr;
}

CommandResult run_command(const CommandBodies& bodies, const CommandInfo& info, const CommandContext& context,
                          const framework::Payload& payload) {
  // Only the name of the `info` passed in counts. The window rule is taken from the table's own
  // row, so a caller with an altered copy cannot change it.
  const Entry* e = find_entry(info.name);
  if (!e) return tl::unexpected(framework::command_not_found(info.name));
  // A throwing body (a failed allocation included) must cost its own call only: its locks
  // were released on the way out, and the page hears of it instead of the program ending.
  try {
    // Extraction is inside the try block as well, so an exception while reading arguments is
    // handled like one from the body.
    Args args(info.name, payload);
    return e->dispatch(bodies, e->info, context, args);
  } catch (const std::exception& ex) {
    DUZ_ERROR(kLogTarget, "command {} failed: {}", info.name, ex.what());
  } catch (...) {
    DUZ_ERROR(kLogTarget, "command {} failed: unknown exception", info.name);
  }
  // The page gets this general text; the exception's own message goes to the log alone.
  return tl::unexpected(fmt::format("{} failed: internal error", info.name));
}

// The returned handler shares ownership of the bodies, and so does each task it starts, so work
// still queued keeps them alive even if the handler is gone.
framework::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies) {
  return [bodies](const framework::AppHandle& app, framework::Invocation& call) -> bool {
    const CommandInfo* info = find_command(call.command);
    // False means the command is not in this table. The invocation has not been moved from or
    // answered at this point, so the caller can still deal with it.
    if (!info) return false;
    if (info->runs == Runs::AtOnce) {
      // Runs on the calling thread, which is held until the body has finished, so longer work
      // belongs under Task or Serial.
      call.responder.respond(run_command(*bodies, *info, CommandContext{app, call.window_label}, call.payload));
      return true;
    }
    // The work outlives this call, so the payload, label and responder move into shared storage
    // that the task owns. `call` must not be used after this line, while `info` stays valid
    // because it points into the static table.
    auto moved = std::make_shared<framework::Invocation>(std::move(call));
    auto task = [bodies, info, app, moved] {
      moved->responder.respond(run_command(*bodies, *info, CommandContext{app, moved->window_label}, moved->payload));
    };
    // History commands wait in their one queue, and other deferred commands are spawned
    // separately, so a page cannot count on the order between the two kinds.
    if (info->runs == Runs::Serial) {
      history_queue().spawn(std::move(task));
    } else {
      spawn(std::move(task));
    }
    // True says the call was taken, not that it is finished; the answer comes later through the
    // moved responder.
    return true;
  };
}

}  // namespace duz::core::commands
