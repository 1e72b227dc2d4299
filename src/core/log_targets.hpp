#pragma once
// Log targets of the core's modules: the program's own library and the modules whose lock
// sites and commands log under their own path.
#include <string_view>

namespace duz::core {

inline constexpr std::string_view kLogTarget = "vozozivorize_dod";
inline constexpr std::string_view kHotkeyLogTarget = "vozozivorize_dod::hotkey";
inline constexpr std::string_view kAuthGateLogTarget = "vozozivorize_dod::auth_gate";
inline constexpr std::string_view kUpdaterLogTarget = "vozozivorize_dod::updater";
inline constexpr std::string_view kConfigWatcherLogTarget = "vozozivorize_dod::config_watcher";
inline constexpr std::string_view kPillHitTestLogTarget = "vozozivorize_dod::pill_hit_test";
inline constexpr std::string_view kAudioDuckLogTarget = "vozozivorize_dod::audio_duck";
inline constexpr std::string_view kInjectionLogTarget = "vozozivorize_dod::injection";

}  // namespace duz::core
