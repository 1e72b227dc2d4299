/*
 * Builds the tray icon's menu, turns clicks on it into application actions, and keeps its check
 * marks in line with the stored configuration. Item ids tie it together: a device or language is
 * encoded in its id when the menu is built, decoded in on_tray_menu_event, and compared with the
 * configured value when marks are set. A changed setting is saved first, then resync_tray re-reads
 * the configuration and marks from that. TrayState records the ids the native menu holds and is
 * registered last in setup_tray; until then resyncs and rebuilds do nothing.
 */
#include "desktop/tray.hpp"

#include <algorithm>
#include <memory>

#include "core/dashboard.hpp"
#include "core/events.hpp"
#include "core/services/neighbours.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace duz::desktop {

namespace {

using framework::TrayMenuEntry;
using Kind = TrayMenuEntry::Kind;

// These prefixes are both added and stripped in this file: device "USB" becomes "mic.name:USB",
// and a click on it yields "USB" again. A new fixed id must not begin with one of them.
constexpr std::string_view kMicPrefix = "mic.name:";
constexpr std::string_view kMicDefault = "mic.default";
constexpr std::string_view kLangPrefix = "lang:";

std::string text_or(const json::Json& config, const char* key, std::string fallback) {
  auto it = config.find(key);
  // A value that is not a string counts as absent, while an empty string is kept as it is.
  return it != config.end() && it->is_string() ? it->get<std::string>() : fallback;
}
// The record's defaults where a key is absent.
std::string configured_device(const json::Json& config) { return text_or(config, "input_device", "default"); }
std::string configured_language(const json::Json& config) { return text_or(config, "language", "pt"); }

TrayMenuEntry entry(Kind kind, std::string id, std::string label) {
  TrayMenuEntry e;
  e.kind = kind;
  e.id = std::move(id);
  e.label = std::move(label);
  return e;
}

TrayMenuEntry item(std::string id, std::string label) { return entry(Kind::Item, std::move(id), std::move(label)); }

TrayMenuEntry submenu(std::string_view label, std::vector<TrayMenuEntry> entries) {
  TrayMenuEntry e = entry(Kind::Submenu, "", std::string(label));
  e.entries = std::move(entries);
  return e;
}

std::shared_ptr<core::services::Neighbours> neighbours(const framework::AppHandle& app) {
  // The callers use the result without a null check, so Neighbours must be registered with the
  // application before the tray is set up.
  return app->state<core::services::Neighbours>();
}

// Sets each item's mark to whether its id is `target`; a failed mark is logged and the rest go on.
template <typename Ids, typename IdOf>
void mark_group(framework::TrayService& tray, const Ids& ids, IdOf id_of, const std::string& target) {
  // Every item is set explicitly, on or off, so the old mark is cleared in the same pass. When no
  // id matches the target, the whole group ends up unmarked.
  for (const auto& entry : ids) {
    const std::string& id = id_of(entry);
    if (auto r = tray.set_checked(id, id == target); !r) {
      DUZ_WARN(kTrayLogTarget, "tray: could not set the mark on '{}': {}", id, r.error());
    }
  }
}

void mark_microphones(framework::TrayService& tray, const std::vector<TrayMicItem>& items, const std::string& target) {
  mark_group(tray, items, [](const TrayMicItem& i) -> const std::string& { return i.id; }, target);
}

void mark_languages(framework::TrayService& tray, const TrayState& state, const std::string& language) {
  mark_group(tray, state.languages, [](const std::string& id) -> const std::string& { return id; },
             std::string(kLangPrefix) + language);
}

std::vector<TrayMicItem> mic_items_of(const MicrophoneMenuPlan& plan) {
  std::vector<TrayMicItem> items;
  for (const auto& row : plan.rows) items.push_back({row.id, row.enabled});
  return items;
}

// Saves one changed key from the menu; a refused save is logged and the marks snap back.
void select_setting(const framework::AppHandle& app, const char* key, const std::string& value) {
  // The whole configuration is loaded and saved back with one key changed, so the other settings
  // survive. If it cannot be loaded, nothing is saved.
  auto n = neighbours(app);
  if (auto config = n->settings->load_config()) {
    (*config)[key] = value;
    if (auto saved = n->settings->save_config(app, *config); !saved) {
      bool microphone = std::string_view(key) == "input_device";
      DUZ_WARN(kTrayLogTarget, "tray: {} '{}' was not applied: {}", microphone ? "microphone" : "language", value,
               saved.error().text());
      // Only a microphone that is unavailable also raises an event for the rest of the program;
      // other refusals end with the warning.
      if (microphone && saved.error().kind == core::services::ConfigSaveError::Kind::DeviceUnavailable) {
        (void)core::events::emit_mic_issue(app, core::events::MicIssueEvent{core::events::MicIssueReason::CaptureError, value});
      }
    }
  }
  // Runs after success and failure alike. The marks come from the stored configuration, not from
  // the click, so a saved choice moves the mark and a refused one puts it back.
  resync_tray(app);
}

}  // namespace

std::string mic_item_id(std::string_view device) {
  if (device.empty() || device == "default") return std::string(kMicDefault);
  return std::string(kMicPrefix) + std::string(device);
}

MicrophoneMenuPlan build_tray_microphone_menu(std::string_view configured, const std::vector<std::string>& devices) {
  MicrophoneMenuPlan plan;
  plan.selected_id = mic_item_id(configured);
  plan.rows.push_back({std::string(kMicDefault), "Default", true});
  bool listed = std::find(devices.begin(), devices.end(), configured) != devices.end();
  // With "USB" configured and devices A and B, the rows are Default, USB (greyed), A, B, and USB
  // is selected. For "default" the second test fails, since its row is already there.
  if (!listed && plan.selected_id != kMicDefault) plan.rows.push_back({plan.selected_id, std::string(configured), false});
  for (const auto& name : devices) plan.rows.push_back({std::string(kMicPrefix) + name, name, true});
  return plan;
}

std::vector<TrayMenuEntry> tray_microphone_items(const MicrophoneMenuPlan& plan) {
  std::vector<TrayMenuEntry> entries;
  for (const auto& row : plan.rows) {
    TrayMenuEntry e = entry(Kind::Check, row.id, row.label);
    e.enabled = row.enabled;
    // Compared by id, not label, so a device that happens to be called "Default" is not confused
    // with the fixed first row.
    e.checked = row.id == plan.selected_id;
    entries.push_back(std::move(e));
  }
  return entries;
}

tl::expected<void, std::string> setup_tray(const framework::AppHandle& app, const TrayOptions& options,
                                           core::services::TrayIconHandler on_icon_event) {
  auto tray = app->services().tray;
  if (!tray) return tl::unexpected(framework::service_not_registered("tray"));
  auto n = neighbours(app);

  std::vector<TrayMenuEntry> menu{item("home", "Home"), item("check_updates", "Check for updates"),
                                  item("paste_last", "Paste last transcript"), item("shortcuts", "Shortcuts")};

  auto devices = n->audio->enumerate_capture_devices();
  auto loaded = n->settings->load_config();
  // Neither failure stops the setup: an unreadable configuration gives way to the defaults, and a
  // failed device listing counts as an empty list, which leaves a configured device shown greyed.
  json::Json config = loaded ? *loaded : n->settings->default_config();
  auto plan = build_tray_microphone_menu(configured_device(config), devices ? *devices : std::vector<std::string>{});
  menu.push_back(submenu(kMicrophoneSubmenu, tray_microphone_items(plan)));

  auto state = std::make_shared<TrayState>();
  std::string current_language = std::string(kLangPrefix) + configured_language(config);
  std::vector<TrayMenuEntry> languages;
  for (const auto& row : kTrayLanguages) {
    TrayMenuEntry e = entry(Kind::Check, std::string(kLangPrefix) + std::string(row.code), std::string(row.label));
    e.checked = e.id == current_language;
    // Recorded in the loop that builds the items, so mark_languages later addresses exactly the
    // ids in the menu.
    state->languages.push_back(e.id);
    languages.push_back(std::move(e));
  }
  menu.push_back(submenu(kLanguagesSubmenu, std::move(languages)));
  menu.push_back(item("help", "Help"));
  menu.push_back(item("quit", "Exit"));
  *state->mic_items.lock_quiet() = mic_items_of(plan);

  const auto& icon = app->context().default_window_icon;
  // Checked before the icon is created or TrayState is registered, so this failure leaves no
  // half-built tray behind.
  if (!icon) return tl::unexpected(std::string("no default window icon available"));

  framework::TraySpec spec;
  spec.id = app->context().identifier;
  spec.tooltip = std::string(kTrayTooltip);
  spec.icon = std::make_shared<const framework::IconImage>(*icon);
  spec.menu = std::move(menu);
  // The callbacks hold the application weakly, so the tray does not keep it alive; once it is gone
  // they do nothing. options is copied into the handler because the reference passed here may not
  // last as long as the menu.
  std::weak_ptr<framework::Application> weak = app;
  spec.on_menu = [weak, options](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu_event(a, options, id);
  };
  spec.on_pointer = [weak, on_icon_event](framework::TrayPointerEvent event) {
    auto a = weak.lock();
    if (!a || !on_icon_event) return;
    // Converted by numeric value, so the two enums must give the same number to the same event;
    // reordering one alone would misroute events without a compile error.
    on_icon_event(a, static_cast<core::services::TrayIconEvent>(static_cast<int>(event)));
  };
  if (auto created = tray->create(std::move(spec)); !created) return tl::unexpected(created.error());
  // Registered only once the icon exists, so that a program without a tray never marks one.
  app->manage(state);
  return {};
}

void on_tray_menu_event(const framework::AppHandle& app, const TrayOptions& options, const std::string& id) {
  namespace names = core::events::names;
  if (id == "home") {
    (void)core::show_dashboard(app);
  } else if (id == "check_updates") {
    auto account = neighbours(app)->account;
    // The task captures its own copies of both handles, since this handler returns without waiting
    // for the check.
    spawn([account, app] { account->check_for_updates(app, true); });
  } else if (id == "paste_last") {
    (void)core::events::emit_event_unit(app, names::kTrayPasteLast);
  } else if (id == "shortcuts") {
    (void)core::show_dashboard(app);
    (void)core::events::emit_event_str(app, names::kDashboardGoto, "settings");
  } else if (id == "help") {
    if (auto opener = app->services().opener) (void)opener->open_url(options.site_url, std::nullopt);
  } else if (id == "quit") {
    app->exit(0);
  } else if (id == kMicDefault) {
    select_setting(app, "input_device", "default");
  } else if (id.starts_with(kMicPrefix)) {
    // Drops the nine characters of the prefix, so the configuration stores the plain device name
    // and never the menu id.
    select_setting(app, "input_device", id.substr(kMicPrefix.size()));
  } else if (id.starts_with(kLangPrefix)) {
    select_setting(app, "language", id.substr(kLangPrefix.size()));
  }
}

void resync_tray(const framework::AppHandle& app) {
  if (!app->try_state<TrayState>()) return;
  auto config = neighbours(app)->settings->load_config();
  if (!config) {
    DUZ_WARN(kTrayLogTarget, "tray: could not re-read the config to resync the menu: {}", config.error());
    return;
  }
  std::weak_ptr<framework::Application> weak = app;
  // Carries just the two values needed, read on the calling thread, so the event loop does not
  // have to load the configuration. The application, state and tray are looked up again when the
  // job runs, as they may be gone by then.
  auto job = [weak, language = configured_language(*config), device = configured_device(*config)] {
    auto a = weak.lock();
    if (!a) return;
    auto state = a->try_state<TrayState>();
    auto tray = a->services().tray;
    if (!state || !tray) return;
    {
      // Held while marking, so the list of ids cannot change under the loop. The languages need no
      // lock because their list is fixed after setup.
      auto items = state->mic_items.lock(kTrayLogTarget, "");
      mark_microphones(*tray, *items, mic_item_id(device));
    }
    mark_languages(*tray, *state, language);
  };
  // On the event loop the marks are already set when this returns; from another thread they are
  // set later, when the posted job gets its turn.
  if (app->is_main_thread()) {
    job();
    return;
  }
  if (auto posted = app->post(job); !posted) {
    DUZ_WARN(kTrayLogTarget, "tray: resync dropped, event loop gone: {}", posted.error());
  }
}

void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices) {
  auto state = app->try_state<TrayState>();
  auto tray = app->services().tray;
  if (!state || !tray) return;
  auto config = neighbours(app)->settings->load_config();
  if (!config) {
    DUZ_WARN(kTrayLogTarget, "tray: could not read the config to refresh the microphone list: {}", config.error());
    return;
  }
  auto plan = build_tray_microphone_menu(configured_device(*config), devices);
  auto wanted = mic_items_of(plan);
  // Stays locked from the comparison through to the store at the end, so the recorded rows and the
  // native submenu change together as far as other users of the lock can see.
  auto items = state->mic_items.lock(kTrayLogTarget, "");
  // The same rows in another order keep their items; a row whose greyed state changed (a
  // configured device that came back) is rebuilt, or it would stay greyed.
  bool same = wanted.size() == items->size() && std::all_of(wanted.begin(), wanted.end(), [&](const TrayMicItem& w) {
                return std::find(items->begin(), items->end(), w) != items->end();
              });
  if (same) {
    // The rows match, but the configured device may have changed since they were last marked. On
    // the rebuild path below, the new items already carry their mark.
    mark_microphones(*tray, *items, plan.selected_id);
    return;
  }
  if (auto replaced = tray->replace_submenu(std::string(kMicrophoneSubmenu), tray_microphone_items(plan)); !replaced) {
    DUZ_WARN(kTrayLogTarget, "tray: could not rebuild the microphone list: {}", replaced.error());
    // Leaves the recorded rows as they were, so the next call still sees a difference and tries
    // the rebuild again.
    return;
  }
  *items = std::move(wanted);
}

}  // namespace duz::desktop
