#pragma once
// The tray icon's menu: Home, Check for updates, Paste last transcript, Shortcuts, the
// Microphone and Languages groups of check items, Help and Exit. Setup builds it once; the
// check marks follow the configuration after every change made from the menu (a refused
// choice snaps back to the stored one) and after outside edits of the file (`resync_tray`);
// the microphone group is rebuilt from a fresh device list when the pointer reaches the icon.
// The native menu is the framework's tray service; every call to it runs on the event loop.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/services/desktop.hpp"
#include "framework/app.hpp"
#include "util/recovering_mutex.hpp"

namespace duz::desktop {

inline constexpr std::string_view kTrayLogTarget = "vozozivorize_dod::tray";
inline constexpr std::string_view kTrayTooltip = "DuzivurOveri";
inline constexpr std::string_view kMicrophoneSubmenu = "Microphone";
inline constexpr std::string_view kLanguagesSubmenu = "Languages";

struct TrayLanguage {
  std::string_view code;
  std::string_view label;
};
// An empty code is automatic detection.
inline constexpr std::array<TrayLanguage, 9> kTrayLanguages{{{"pt", "Portugues"},
                                                             {"en", "English"},
                                                             {"es", "Espanol"},
                                                             {"fr", "Francais"},
                                                             {"de", "Deutsch"},
                                                             {"it", "Italiano"},
                                                             {"ja", "Japanese"},
                                                             {"zh", "Chinese"},
                                                             {"", "Auto-detect"}}};

struct MicrophoneMenuRow {
  std::string id;
  std::string label;
  bool enabled = true;
  bool operator==(const MicrophoneMenuRow&) const = default;
};

struct MicrophoneMenuPlan {
  std::vector<MicrophoneMenuRow> rows;
  std::string selected_id;  // the configured device's id
};

// "mic.default" for "" and "default", else "mic.name:" and the name.
std::string mic_item_id(std::string_view device);

// "Default" first; a configured device missing from `devices` next, greyed (and checked);
// then every device in the given order.
MicrophoneMenuPlan build_tray_microphone_menu(std::string_view configured, const std::vector<std::string>& devices);

// The plan's rows as check items, the selected one checked.
std::vector<framework::TrayMenuEntry> tray_microphone_items(const MicrophoneMenuPlan& plan);

// The ids of the microphone group's current items, with their enabled state.
struct TrayMicItem {
  std::string id;
  bool enabled = true;
  bool operator==(const TrayMicItem&) const = default;
};

// Registered once the tray exists; its absence means the program runs without a tray.
struct TrayState {
  std::vector<std::string> languages;  // item ids in menu order; never changes
  RecoveringMutex<std::vector<TrayMicItem>> mic_items{"tray microphone group"};
};

struct TrayOptions {
  std::string site_url;  // opened by "help"
};

// Builds the icon and its menu and registers TrayState; the error is what setup logs.
tl::expected<void, std::string> setup_tray(const framework::AppHandle& app, const TrayOptions& options,
                                           core::services::TrayIconHandler on_icon_event);

// The menu handler (event loop). Unknown ids do nothing.
void on_tray_menu_event(const framework::AppHandle& app, const TrayOptions& options, const std::string& id);

// Re-reads the configuration here and marks both groups on the event loop (at once when
// called there). Any thread.
void resync_tray(const framework::AppHandle& app);

// Rebuilds the microphone group from `devices` when its rows changed (ids or greyed state),
// else only marks it. Event loop.
void rebuild_tray_microphones(const framework::AppHandle& app, const std::vector<std::string>& devices);

}  // namespace duz::desktop
