#pragma once
// The handlers the framework's global-shortcut service calls for a chord other than the two
// hook-served ones, and the single-flight automatic start shared by the toggle chord and the
// Right Alt hook.
#include <atomic>
#include <cstdint>
#include <string>

#include "framework/app.hpp"
#include "framework/services.hpp"

namespace duz::core {

// AUTO_START_STATE: 0 idle, 1 start pending, 2 started (until the session is stopped).
inline constexpr std::uint8_t kAutoStartIdle = 0;
inline constexpr std::uint8_t kAutoStartPending = 1;
inline constexpr std::uint8_t kAutoStartStarted = 2;
std::atomic<std::uint8_t>& auto_start_state();

// Stop and commit: the next press may start again.
void clear_auto_start_state();

// A press captures the text target, then starts an auto-stopping session unless one is
// pending or an automatically started one still records. A release does nothing.
void hotkey_auto_start(const framework::AppHandle& app, framework::ShortcutState state);

// `start_recording_with_mode` (auto-stop on, trigger shortcut); a failure becomes "error".
void start_from_shortcut_task(framework::AppHandle app);

// Handler of a vad chord: every press spawns `start_from_shortcut_task`.
void start_on_shortcut_press(const framework::AppHandle& app, const std::string& shortcut,
                             framework::ShortcutState state);
// Handler of a toggle chord: the state goes to `hotkey_auto_start`.
void forward_shortcut_state(const framework::AppHandle& app, const std::string& shortcut,
                            framework::ShortcutState state);

}  // namespace duz::core
