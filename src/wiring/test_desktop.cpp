// Test build only: scripted focus and delivery on a host without a desktop.
//
// DUZIVUROVERI_TEST_DESKTOP=scripted puts a decorator around the desktop neighbour: the focus
// probe, the foreground window, the window queries and the foreground tracker answer from a
// script that tests set through the test bridge, and the probe and delivery jobs run the
// desktop's own steps (desktop/injection.hpp) on a scripted platform with no clipboard or
// keyboard, recording every delivery; hotkeys, the tray, the pill and ducking stay the built
// desktop's.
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
// "window":h or null (where the paste chord went; null when none was sent),
// "outcome":"delivered"|"refused: ..."|"uncertain: ..."}.
#if DUZ_TEST_HOOKS

#include <cstdlib>
#include <set>
#include <variant>


#include "core/delivery_route.hpp"
#include "core/services/neighbours.hpp"
#include "desktop/focus_probe.hpp"
#include "desktop/injection.hpp"
#include "core/shared_records.hpp"
#include "framework/test_hooks.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {

namespace {

namespace services = core::services;
using json::Json;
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
  std::optional<WindowHandle> chord_window;  // where the last chord went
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
    return platform_.probe_focused_text_target(pill);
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
    return desktop::probe_target_blocking(platform_, pill, discard_in, disqualify_start_in, start_target);
  }

  InjectOutcome inject_text(const std::string& text, const services::DeliveryTarget& target) override {
    namespace to = services::delivery_target;
    // One delivery at a time, so that each record gets its own chord.
    auto one_at_a_time = delivery_.lock(kLog, "inject_text");
    Json record{{"text", text}};
    if (auto* w = std::get_if<to::Window>(&target)) {
      record["target"] = Json{{"window", w->hwnd}};
    } else if (auto* s = std::get_if<to::StartTarget>(&target)) {
      record["target"] = Json{{"start_target", target_json(s->target)}};
    } else {
      record["target"] = Json{{"foreground", nullptr}};
    }
    script_.lock_quiet()->chord_window.reset();
    InjectOutcome outcome = desktop::inject_text(platform_, text, target);
    auto script = script_.lock_quiet();
    record["window"] = script->chord_window ? Json(*script->chord_window) : Json(nullptr);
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
  // The platform under the desktop's own steps: focus from the script, no clipboard, no
  // keyboard; the chord "goes" to the window in front.
  class Platform final : public desktop::InjectionPlatform {
   public:
    explicit Platform(RecoveringMutex<Script>& script) : script_(script) {}
    std::optional<WindowHandle> foreground_window() override { return script_.lock_quiet()->foreground; }
    tl::expected<TextTarget, std::string> probe_focused_text_target(std::optional<WindowHandle> own_widget) override {
      auto script = script_.lock_quiet();
      if (!script->foreground) return tl::unexpected(std::string(desktop::kNoActiveWindow));
      if (own_widget && *own_widget == *script->foreground) return tl::unexpected(std::string(desktop::kWidgetFocused));
      if (!script->caret) return tl::unexpected(script->probe_error);
      return *script->caret;
    }
    bool target_still_alive(const TextTarget&) override { return script_.lock_quiet()->start_target_alive; }
    bool class_never_receives_text(WindowHandle window) override {
      return script_.lock_quiet()->never_receives_text.count(window) > 0;
    }
    desktop::Integrity runs_at_higher_integrity(WindowHandle) override { return desktop::Integrity::NotHigher; }
    bool foreground_required() override { return true; }
    void release_held_modifiers() override {}
    void pause_for(Duration d) override { system_clock()->sleep_for(d); }
    tl::expected<void, std::string> refocus_window(const TextTarget& target) override {
      script_.lock_quiet()->foreground = target.hwnd;
      return {};
    }
    tl::expected<desktop::StagedClipboard, std::string> stage_clipboard_text(const std::string&) override {
      return desktop::StagedClipboard{};
    }
    tl::expected<void, std::string> send_paste_chord() override {
      auto script = script_.lock_quiet();
      if (script->chord_error) return tl::unexpected(*script->chord_error);
      script->chord_window = script->foreground;
      return {};
    }
    void schedule_clipboard_restore(desktop::StagedClipboard, std::string) override {}

   private:
    RecoveringMutex<Script>& script_;
  };

  std::shared_ptr<services::DesktopService> inner_;
  RecoveringMutex<Script> script_{"scripted desktop"};
  Platform platform_{script_};
  RecoveringMutex<std::monostate> delivery_{"scripted delivery"};
};

}  // namespace

void wire_test_desktop(core::RunOptions& options) {
  const char* choice = std::getenv("DUZIVUROVERI_TEST_DESKTOP");
  if (!choice || !*choice) return;
  if (std::string_view(choice) != "scripted") {
    DUZ_ERROR(kLog, "test desktop `{}` is not known (the choice is scripted); the built desktop stays", choice);
    return;
  }
  auto scripted = std::make_shared<ScriptedDesktop>(options.neighbours.desktop);
  framework::register_test_hook("desktop", [scripted](const Json& args) { return scripted->hook(args); });
  options.neighbours.desktop = scripted;
  DUZ_WARN(kLog, "focus and delivery are scripted through the test bridge");
}

}  // namespace duz::wiring

#endif
