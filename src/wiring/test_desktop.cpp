// Test build only: scripted focus and delivery on a host without a desktop.
//
// DUZIVUROVERI_TEST_DESKTOP=scripted puts a decorator around the desktop neighbour: the focus
// probe, the foreground window, the window queries, the foreground tracker, the probe job and
// the delivery job answer from a script that tests set through the test bridge, and every
// delivery is recorded; hotkeys, the tray, the pill and ducking stay the built desktop's.
// Any other non-empty value is refused with an error in the log and changes nothing.
//
// The bridge request {"host":"hook","name":"desktop","args":{...}} applies the keys it is given
// and answers {"deliveries":[...]}:
//   "foreground"            window handle or null: the window holding the foreground
//   "caret"                 {"hwnd","thread_id","process_id","name"} or null: the focused
//                           editable control (none: the probe finds no text field)
//   "probe_error"           the probe's failure text when no control is focused
//   "never_receives_text"   window handles whose class never takes dictated text
//   "start_target_alive"    whether a session's start target still exists
//   "windows"               [{"hwnd","thread_id","process_id","title"}]: what window queries know
//   "chord_error"           text or null: the paste chord fails with it (an uncertain delivery)
//   "clear_deliveries"      true: forget the deliveries recorded so far
// Each delivery is {"text","target":{"window":h}|{"start_target":{...}}|{"foreground":null},
// "window":h or null (where it pasted),"outcome":"delivered"|"refused: ..."|"uncertain: ..."}.
#if DUZ_TEST_HOOKS

#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/delivery_route.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "framework/test_hooks.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

namespace services = core::services;
using json::Json;
using services::DeliveryError;
using services::InjectOutcome;
using services::TextTarget;
using services::WindowHandle;

constexpr std::string_view kLog = "vozozivorize_dod::test_desktop";
constexpr std::chrono::milliseconds kTrackerPeriod{150};

struct Script {
  std::optional<WindowHandle> foreground;
  std::optional<TextTarget> caret;
  std::string probe_error = "The active window does not expose an editable text cursor";
  std::set<WindowHandle> never_receives_text;
  bool start_target_alive = true;
  std::map<WindowHandle, services::WindowInfo> windows;
  std::optional<std::string> chord_error;
  Json deliveries = Json::array();
};

Json target_json(const TextTarget& t) {
  return Json{{"hwnd", t.hwnd}, {"thread_id", t.thread_id}, {"process_id", t.process_id}, {"name", t.name}};
}

tl::expected<TextTarget, std::string> target_from(const Json& j) {
  if (!j.is_object()) return tl::unexpected(std::string("a target is an object"));
  try {
    return TextTarget{j.at("hwnd").get<WindowHandle>(), j.value("thread_id", std::uint32_t{1}),
                      j.value("process_id", std::uint32_t{1}), j.value("name", std::string("Text field"))};
  } catch (const std::exception& e) {
    return tl::unexpected(std::string("bad target: ") + e.what());
  }
}

std::optional<WindowHandle> optional_handle(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<WindowHandle>();
}

bool listed(const std::vector<std::optional<WindowHandle>>& list, WindowHandle hwnd) {
  for (const auto& w : list) {
    if (w && *w == hwnd) return true;
  }
  return false;
}

class ScriptedDesktop final : public services::DesktopService {
 public:
  explicit ScriptedDesktop(std::shared_ptr<services::DesktopService> inner) : inner_(std::move(inner)) {}

  // The bridge hook: applies the given keys, answers the recorded deliveries.
  tl::expected<Json, std::string> hook(const Json& args) {
    if (!args.is_object()) return tl::unexpected(std::string("the desktop hook takes an object"));
    auto script = script_.lock_quiet();
    try {
      if (args.contains("foreground")) script->foreground = optional_handle(args["foreground"]);
      if (args.contains("caret")) {
        if (args["caret"].is_null()) {
          script->caret.reset();
        } else {
          auto t = target_from(args["caret"]);
          if (!t) return tl::unexpected(t.error());
          script->caret = *t;
        }
      }
      if (args.contains("probe_error")) script->probe_error = args["probe_error"].get<std::string>();
      if (args.contains("never_receives_text")) {
        script->never_receives_text.clear();
        for (const auto& h : args["never_receives_text"]) script->never_receives_text.insert(h.get<WindowHandle>());
      }
      if (args.contains("start_target_alive")) script->start_target_alive = args["start_target_alive"].get<bool>();
      if (args.contains("windows")) {
        script->windows.clear();
        for (const auto& w : args["windows"]) {
          script->windows[w.at("hwnd").get<WindowHandle>()] =
              services::WindowInfo{w.value("thread_id", std::uint32_t{1}), w.value("process_id", std::uint32_t{1}),
                                   w.value("title", std::string())};
        }
      }
      if (args.contains("chord_error")) {
        script->chord_error = args["chord_error"].is_null() ? std::nullopt
                                                            : std::optional(args["chord_error"].get<std::string>());
      }
      if (args.value("clear_deliveries", false)) script->deliveries = Json::array();
    } catch (const std::exception& e) {
      return tl::unexpected(std::string("bad desktop script: ") + e.what());
    }
    return Json{{"deliveries", script->deliveries}};
  }

  // Focus and delivery answer from the script.
  tl::expected<TextTarget, std::string> probe_text_target(std::optional<WindowHandle> pill) override {
    auto script = script_.lock_quiet();
    if (!script->foreground) return tl::unexpected(std::string("No active window found"));
    if (pill && *pill == *script->foreground) {
      return tl::unexpected(std::string("The voice widget is focused, not a text field"));
    }
    if (!script->caret) return tl::unexpected(script->probe_error);
    return *script->caret;
  }

  std::optional<WindowHandle> foreground_window() override { return script_.lock_quiet()->foreground; }

  std::optional<services::WindowInfo> window_info(WindowHandle hwnd) override {
    auto script = script_.lock_quiet();
    auto it = script->windows.find(hwnd);
    if (it == script->windows.end()) return std::nullopt;
    return it->second;
  }

  services::ProbeReport probe_target_blocking(std::optional<WindowHandle> pill,
                                              const std::vector<std::optional<WindowHandle>>& discard_in,
                                              const std::vector<std::optional<WindowHandle>>& disqualify_start_in,
                                              const std::optional<TextTarget>& start_target) override {
    services::ProbeReport report;
    if (auto found = probe_text_target(pill); found && !listed(discard_in, found->hwnd)) report.target = *found;
    auto script = script_.lock_quiet();
    report.start_target_alive =
        start_target && !listed(disqualify_start_in, start_target->hwnd) && script->start_target_alive;
    report.foreground = script->foreground;
    report.foreground_accepts_text =
        script->foreground && script->never_receives_text.count(*script->foreground) == 0;
    return report;
  }

  InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override {
    namespace to = services::delivery_target;
    auto script = script_.lock_quiet();
    Json record{{"text", text}};
    std::optional<WindowHandle> window;
    if (auto* w = std::get_if<to::Window>(&target)) {
      record["target"] = Json{{"window", w->hwnd}};
      window = w->hwnd;
    } else if (auto* s = std::get_if<to::StartTarget>(&target)) {
      record["target"] = Json{{"start_target", target_json(s->target)}};
      script->foreground = s->target.hwnd;  // the refocus brings it to the front
      window = s->target.hwnd;
    } else {
      record["target"] = Json{{"foreground", nullptr}};
      window = script->foreground;
    }
    InjectOutcome outcome = deliver(*script, target, window);
    record["window"] = window ? Json(*window) : Json(nullptr);
    switch (outcome.kind) {
      case InjectOutcome::Kind::Delivered: record["outcome"] = "delivered"; break;
      case InjectOutcome::Kind::Refused: record["outcome"] = "refused: " + outcome.refusal->text(); break;
      case InjectOutcome::Kind::Uncertain: record["outcome"] = "uncertain: " + outcome.message; break;
    }
    script->deliveries.push_back(std::move(record));
    return outcome;
  }

  // Tracks the scripted foreground as the real tracker tracks the desktop's.
  void foreground_tracker_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    auto clock = app->state<core::CoreClock>()->clock;
    auto last = app->try_state<core::LastExternalForeground>();
    while (!stop.is_stopped()) {
      auto foreground = foreground_window();
      if (last && foreground && !core::own_windows(app).contains(foreground)) last->hwnd.store(*foreground);
      clock->sleep_for(kTrackerPeriod);
    }
  }

  // The rest is the built desktop's.
  tl::expected<void, std::string> register_hotkey(const framework::AppHandle& app, const std::string& hotkey,
                                                  std::string_view trigger_mode) override {
    return inner_->register_hotkey(app, hotkey, trigger_mode);
  }
  std::string effective_hotkey(std::string_view hotkey, std::string_view trigger_mode) override {
    return inner_->effective_hotkey(hotkey, trigger_mode);
  }
  void toggle_recording(const framework::AppHandle& app) override { inner_->toggle_recording(app); }
  void clear_auto_start_pending() override { inner_->clear_auto_start_pending(); }
  void paste_last_bridge_thread(Receiver<services::PasteLastSignal> signals, framework::AppHandle app) override {
    inner_->paste_last_bridge_thread(std::move(signals), std::move(app));
  }
  void paste_last_hook_thread(Sender<services::PasteLastSignal> sender) override {
    inner_->paste_last_hook_thread(std::move(sender));
  }
  void pill_hit_test_thread(framework::AppHandle app, WorkerStopFlag stop) override {
    inner_->pill_hit_test_thread(std::move(app), std::move(stop));
  }
  void pill_watchdog(const framework::WindowRef& pill, services::PillEvent event) override {
    inner_->pill_watchdog(pill, event);
  }
  tl::expected<void, std::string> setup_tray(const framework::AppHandle& app, services::TrayIconHandler on_icon) override {
    return inner_->setup_tray(app, std::move(on_icon));
  }
  void resync_tray(const framework::AppHandle& app) override { inner_->resync_tray(app); }
  void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices) override {
    inner_->rebuild_tray_microphones(app, devices);
  }
  void duck(const framework::AppHandle& app) override { inner_->duck(app); }
  void restore(const framework::AppHandle& app) override { inner_->restore(app); }

 private:
  // The paste as the delivery job makes it: the window must take text and, for an explicit
  // destination, still hold the foreground when the chord goes.
  static InjectOutcome deliver(const Script& script, const services::DeliveryTarget& target,
                               std::optional<WindowHandle> window) {
    auto refused = [](DeliveryError::Kind kind, std::string detail) {
      return InjectOutcome{InjectOutcome::Kind::Refused, DeliveryError{kind, std::move(detail)}, {}};
    };
    if (!window) return refused(DeliveryError::Kind::Unsafe, "no window holds the foreground");
    if (script.never_receives_text.count(*window)) {
      return refused(DeliveryError::Kind::Unsafe, "its window class never receives dictated text");
    }
    if (!std::holds_alternative<services::delivery_target::Foreground>(target) && script.foreground != window) {
      return refused(DeliveryError::Kind::ForegroundChanged,
                     fmt::format("{} -> {}", *window,
                                 script.foreground ? fmt::format("Some({})", *script.foreground) : "None"));
    }
    if (script.chord_error) return InjectOutcome{InjectOutcome::Kind::Uncertain, std::nullopt, "paste chord failed: " + *script.chord_error};
    return InjectOutcome{};
  }

  std::shared_ptr<services::DesktopService> inner_;
  RecoveringMutex<Script> script_{"scripted desktop"};
};

}  // namespace

void wire_test_desktop(core::RunOptions& options) {
  const char* choice = std::getenv("DUZIVUROVERI_TEST_DESKTOP");
  if (!choice || !*choice) return;
  if (std::string_view(choice) != "scripted") {
    DUZ_ERROR(kLog, "test desktop `{}` is not known (the choice is scripted); the built desktop stays", choice);
    return;
  }
  auto inner = options.neighbours.desktop ? options.neighbours.desktop : core::services::unbuilt_neighbours().desktop;
  auto scripted = std::make_shared<ScriptedDesktop>(std::move(inner));
  framework::register_test_hook("desktop", [scripted](const Json& args) { return scripted->hook(args); });
  options.neighbours.desktop = scripted;
  DUZ_WARN(kLog, "focus and delivery are scripted through the test bridge");
}

}  // namespace duz::wiring

#endif
