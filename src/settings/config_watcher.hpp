#pragma once
// The configuration watcher: the one place where changed settings take effect while the
// program runs. A watch on the application folder stamps every write of "config.json"; once the
// writes have been quiet for 350 ms the apply loop reloads the file, compares it with the values
// it applied last and applies each difference, in this order: the tray (language, microphone),
// the update channel, the microphone standby, the trigger mode, the hotkey, start at login. The
// program's own saves reach it like outside edits: "set_config" only writes the file.
//
// Applying a hotkey or a trigger mode first removes every global shortcut (unless the previous
// chord was a Right Alt alias, which holds none), then registers the chord in force with the
// mode in force; a Right Alt alias is registered too, so that its keyboard hook starts even in a
// process begun on another chord. A reload that fails (a file caught half-written, removed or
// malformed) changes nothing; the next write is read again.
//
// Neither thread wakes while nothing happens: the watch thread blocks on the folder watch until
// the folder changes, the apply loop sleeps until a write is stamped and then until its quiet
// period has passed; a stop ends both waits at once.
//
// What the watcher calls outside the settings is the `ConfigWatcherPeers` interface (the
// program's is in src/wiring/settings_wiring.cpp). Every wait reads the given clock; every
// message has the target vozozivorize_dod::config_watcher.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "settings/config.hpp"
#include "settings/folder_watch.hpp"
#include "util/change_count.hpp"
#include "util/clock.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::settings {

inline constexpr std::string_view kConfigWatcherLogTarget = "vozozivorize_dod::config_watcher";
inline constexpr std::chrono::milliseconds kQuietPeriod{350};

// What applying a change reaches outside the settings.
class ConfigWatcherPeers {
 public:
  virtual ~ConfigWatcherPeers() = default;
  // Reloads "config.json" from disk into its store and reads the configuration from it.
  virtual tl::expected<AppConfig, std::string> reload_config() = 0;
  // Brings the tray's marks in line with the configuration.
  virtual void resync_tray() = 0;
  // The update channel changed: the account side drops an offer of the old channel and checks.
  virtual void update_channel_changed() = 0;
  // Tells the audio thread, when it runs, to re-read the microphone standby settings.
  virtual void standby_changed() = 0;
  virtual tl::expected<void, std::string> register_hotkey(const std::string& hotkey, TriggerMode mode) = 0;
  virtual tl::expected<void, std::string> unregister_all_shortcuts() = 0;
  virtual tl::expected<void, std::string> sync_autostart(bool enabled) = 0;
};

// The values the watcher considers in force.
struct LastApplied {
  std::string hotkey;
  std::string input_device;
  std::string language;
  bool auto_start = false;
  bool warm_mic = false;
  bool raw_capture = true;
  UpdateChannel update_channel = UpdateChannel::Stable;
  TriggerMode trigger_mode = TriggerMode::Ptt;
  bool operator==(const LastApplied&) const = default;
};
LastApplied last_applied_from(const AppConfig& config);

// The watcher's shared values: the stamp of the latest write not yet handled, and what it
// applied last (only the apply loop touches that). Every stamp is noted in `stamps`, which the
// apply loop sleeps on.
struct ConfigWatcherState {
  explicit ConfigWatcherState(LastApplied initial) : last_applied("last_applied", std::move(initial)) {}
  RecoveringMutex<std::optional<Instant>> pending{"pending"};
  RecoveringMutex<LastApplied> last_applied;
  ChangeCount stamps;
};

// The watch's report: stamps `pending` for a creation or modification naming "config.json"
// exactly, and for lost events; removals and other kinds are ignored, errors logged.
void config_watcher_on_event(ConfigWatcherState& state, Clock& clock, const FolderEventResult& event);

// One pass of the apply loop: when the stamp is at least 350 ms old, takes it, reloads and
// applies what differs. Answers whether a reload was attempted.
bool config_watcher_apply_pass(ConfigWatcherState& state, ConfigWatcherPeers& peers, Clock& clock);

// The apply loop's thread body until `stop` is set: sleeps until a write is stamped, then until
// the latest stamp is 350 ms old (a later stamp moves that on), then passes.
void config_watcher_apply_loop(std::shared_ptr<ConfigWatcherState> state, std::shared_ptr<ConfigWatcherPeers> peers,
                               std::shared_ptr<Clock> clock, WorkerStopFlag stop);

// The watch thread's body: creates `folder` when missing (mode 0700), watches it for
// "config.json" and blocks on the watch until `stop` is set.
void config_watcher_watch_thread(std::filesystem::path folder, std::shared_ptr<ConfigWatcherState> state,
                                 FolderWatchFactory make_watch, std::shared_ptr<Clock> clock, WorkerStopFlag stop);

}  // namespace duz::settings
