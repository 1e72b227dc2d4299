/*
 * Two thread bodies share one ConfigWatcherState: the watch thread turns folder events into a time
 * stamp in `pending`, and the apply loop turns a stamp that has aged enough into a reload. The
 * `stamps` count is the wake-up signal between them, raised after a stamp is stored and read by
 * the loop before it looks at the stamp. A reload is compared with `last_applied`, and the
 * differences go out through ConfigWatcherPeers. Each value is written back to `last_applied` as
 * its change is handled, so the next reload reacts only to what differs from then on.
 */
#include "settings/config_watcher.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/log.hpp"

namespace duz::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kConfigWatcherLogTarget;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// The stamp is stored before the count is raised. In the other order the apply loop could wake,
// read the new count with the old stamp, and go back to sleep without seeing this write.
void stamp(ConfigWatcherState& state, Clock& clock) {
  Instant now = clock.now();
  *state.pending.lock(kTarget, "notify") = now;
  state.stamps.note();
}

// Creates the missing folders of `folder`, each readable by the user alone: on a fresh install
// the application folder does not exist until the first save, and a watch needs it now.
tl::expected<void, std::string> ensure_folder(const fs::path& folder) {
  // Collected from the deepest folder upwards and created in reverse, since mkdir makes one level
  // at a time. With only /home/u present, /home/u/a/b gives the list [/home/u/a/b, /home/u/a], and
  // "a" is made before "b".
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    // A root is its own parent, so without this test the walk would never end. A relative path
    // ends at the empty parent instead.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the same folder between the check
    // above and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

// Removes every global shortcut unless `previous` is a Right Alt alias (which registered none).
void unregister_shortcuts(ConfigWatcherPeers& peers, const std::string& previous) {
  if (is_right_alt_alias(previous)) return;
  if (auto removed = peers.unregister_all_shortcuts(); !removed) {
    DUZ_WARN(kTarget, "config_watcher: failed to unregister shortcuts: {}", removed.error());
  }
}

// Works from a copy of the last applied values, so the lock is not held while peers are called.
// Each later write takes the lock for its own statement or block only.
void apply_changes(ConfigWatcherState& state, ConfigWatcherPeers& peers, const AppConfig& config) {
  LastApplied previous;
  {
    auto applied = state.last_applied.lock(kTarget, "read");
    previous = *applied;
  }
  const bool hotkey_changed = previous.hotkey != config.hotkey;
  const bool autostart_changed = previous.auto_start != config.auto_start;
  const bool trigger_mode_changed = previous.trigger_mode != config.trigger_mode;
  const bool device_changed = previous.input_device != config.input_device;
  // A different microphone also counts as a standby change, so the early return below covers it
  // although `device_changed` is not named there.
  const bool standby_changed =
      device_changed || previous.warm_mic != config.warm_mic || previous.raw_capture != config.raw_capture;
  const bool language_changed = previous.language != config.language;
  const bool channel_changed = previous.update_channel != config.update_channel;
  if (!hotkey_changed && !autostart_changed && !trigger_mode_changed && !standby_changed && !language_changed &&
      !channel_changed) {
    return;
  }
  DUZ_INFO(kTarget,
           "config_watcher: external config change detected (hotkey_changed={}, autostart_changed={}, "
           "trigger_mode_changed={}, standby_changed={}, language_changed={}, channel_changed={})",
           bool_text(hotkey_changed), bool_text(autostart_changed), bool_text(trigger_mode_changed),
           bool_text(standby_changed), bool_text(language_changed), bool_text(channel_changed));

  // The device is not recorded here: a device change always enters the standby branch below, which
  // stores it. Storing the language after a device-only change writes back an equal value.
  if (language_changed || device_changed) {
    peers.resync_tray();
    state.last_applied.lock(kTarget, "language write")->language = config.language;
  }
  if (channel_changed) {
    peers.update_channel_changed();
    state.last_applied.lock(kTarget, "channel write")->update_channel = config.update_channel;
  }
  if (standby_changed) {
    peers.standby_changed();
    auto applied = state.last_applied.lock(kTarget, "standby write");
    applied->input_device = config.input_device;
    applied->warm_mic = config.warm_mic;
    applied->raw_capture = config.raw_capture;
  }
  // When the hotkey changed as well, the hotkey branch below already registers with the new mode.
  // Running both would register the chord twice.
  if (trigger_mode_changed && !hotkey_changed) {
    // The chord is registered again for the new mode; the old mode's registration goes first,
    // or both handlers would answer the chord.
    unregister_shortcuts(peers, previous.hotkey);
    if (auto registered = peers.register_hotkey(config.hotkey, config.trigger_mode)) {
      DUZ_INFO(kTarget, "config_watcher: trigger_mode changed to {}", debug_name(config.trigger_mode));
    } else {
      DUZ_WARN(kTarget, "config_watcher: failed to apply new trigger_mode for '{}': {}", config.hotkey,
               registered.error());
    }
  }
  if (hotkey_changed) {
    unregister_shortcuts(peers, previous.hotkey);
    // A Right Alt alias is registered like any chord: its keyboard hook starts on the first
    // registration in the process, which a process begun on another chord has not made yet.
    if (auto registered = peers.register_hotkey(config.hotkey, config.trigger_mode)) {
      DUZ_INFO(kTarget, "config_watcher: hotkey re-registered as '{}'", config.hotkey);
      const bool right_alt = is_right_alt_alias(config.hotkey);
      // Recorded only on success. After a failure the old chord stays recorded, so the next reload
      // that still holds the new one sees a difference and tries again.
      state.last_applied.lock(kTarget, right_alt ? "right-alt write" : "hotkey write")->hotkey = config.hotkey;
    } else {
      DUZ_ERROR(kTarget, "config_watcher: FAILED to register new hotkey '{}': {} — attempting to restore previous hotkey '{}'",
                config.hotkey, registered.error(), previous.hotkey);
      // A Right Alt alias held no global shortcut, so nothing was removed and there is nothing to
      // put back. Any other chord returns with the new trigger mode, which is the one recorded at
      // the end of this function.
      if (!is_right_alt_alias(previous.hotkey)) {
        if (auto restored = peers.register_hotkey(previous.hotkey, config.trigger_mode)) {
          DUZ_WARN(kTarget, "config_watcher: previous hotkey '{}' restored after failed update", previous.hotkey);
        } else {
          DUZ_ERROR(kTarget,
                    "config_watcher: FAILED to restore previous hotkey '{}': {} — user has no active hotkey until next "
                    "config write",
                    previous.hotkey, restored.error());
        }
      }
    }
  }
  if (autostart_changed) {
    if (auto synced = peers.sync_autostart(config.auto_start)) {
      DUZ_INFO(kTarget, "config_watcher: autostart set to {}", bool_text(config.auto_start));
    } else {
      DUZ_WARN(kTarget, "config_watcher: failed to sync autostart: {}", synced.error());
    }
    // Recorded whatever the sync answered, so a failed sync is logged once and is not repeated on
    // every later save of an unrelated setting.
    state.last_applied.lock(kTarget, "autostart write")->auto_start = config.auto_start;
  }
  // Stored last and in one place, because both the trigger mode branch and the hotkey branch
  // register with this mode.
  if (trigger_mode_changed) {
    state.last_applied.lock(kTarget, "trigger_mode write")->trigger_mode = config.trigger_mode;
  }
}

}  // namespace

// Copies the fields that apply_changes compares. A setting added to that comparison belongs here
// too: otherwise a state built from this result starts with the struct's default, and a config
// with `raw_capture` false, for example, would look changed at the first reload because the
// default is true.
LastApplied last_applied_from(const AppConfig& config) {
  LastApplied applied;
  applied.hotkey = config.hotkey;
  applied.input_device = config.input_device;
  applied.language = config.language;
  applied.auto_start = config.auto_start;
  applied.warm_mic = config.warm_mic;
  applied.raw_capture = config.raw_capture;
  applied.update_channel = config.update_channel;
  applied.trigger_mode = config.trigger_mode;
  return applied;
}

void config_watcher_on_event(ConfigWatcherState& state, Clock& clock, const FolderEventResult& event) {
  if (!event) {
    DUZ_WARN(kTarget, "config_watcher: notify error: {}", event.error());
    return;
  }
  switch (event->kind) {
    case FolderEvent::Kind::Overflow:
      // Events were lost, "config.json" may be among them: read it again.
      DUZ_WARN(kTarget, "config_watcher: the watch lost events; reading the config again");
      stamp(state, clock);
      return;
    case FolderEvent::Kind::Created:
    case FolderEvent::Kind::Modified:
      // One event can carry several names. The first match is enough, since a second stamp for the
      // same event would add nothing.
      for (const auto& name : event->names) {
        if (name == kConfigFileName) {
          stamp(state, clock);
          return;
        }
      }
      return;
    case FolderEvent::Kind::Removed:
    case FolderEvent::Kind::Other:
      return;
  }
}

// The stamp is tested and cleared under one lock, which is released before the reload. A write
// arriving during the reload therefore sets a fresh stamp that survives for the next pass, instead
// of being cleared along with the old one.
bool config_watcher_apply_pass(ConfigWatcherState& state, ConfigWatcherPeers& peers, Clock& clock) {
  {
    auto pending = state.pending.lock(kTarget, "");
    if (!pending->has_value() || clock.now() - **pending < kQuietPeriod) return false;
    // Taken for good: only a new write re-arms the watcher, whatever happens below.
    pending->reset();
  }
  auto config = peers.reload_config();
  // `last_applied` is untouched on this path, so the next successful reload is still compared with
  // the values from before the failure.
  if (!config) {
    DUZ_WARN(kTarget, "config_watcher: failed to read config: {}", config.error());
    return true;
  }
  apply_changes(state, peers, *config);
  return true;
}

void config_watcher_apply_loop(std::shared_ptr<ConfigWatcherState> state, std::shared_ptr<ConfigWatcherPeers> peers,
                               std::shared_ptr<Clock> clock, WorkerStopFlag stop) {
  // The stop callback holds the state weakly, so a stop flag that outlives this loop does not keep
  // the state alive.
  std::weak_ptr<ConfigWatcherState> woken = state;
  stop.on_stop([woken] {
    if (auto s = woken.lock()) s->stamps.note();
  });
  while (!stop.is_stopped()) {
    // The count is read before the stamp: a write stamped meanwhile ends the wait below.
    const std::uint64_t seen = state->stamps.count();
    std::optional<Instant> stamped = *state->pending.lock_quiet();
    // The pass repeats this test under the lock, because a newer write may replace the stamp in
    // between; it then answers false and the loop computes a new wait. After any pass the loop
    // starts over without sleeping, to pick up a write stamped during the reload.
    if (stamped && clock->now() - *stamped >= kQuietPeriod) {
      (void)config_watcher_apply_pass(*state, *peers, *clock);
      continue;
    }
    // With a stamp at 1000 ms the wait runs to 1350 ms. A write at 1200 ms raises the count and
    // ends the wait early, and the next round waits to 1550 ms. With no stamp there is no
    // deadline.
    state->stamps.wait(*clock, seen, stamped ? *stamped + kQuietPeriod : Instant::max());
  }
}

void config_watcher_watch_thread(fs::path folder, std::shared_ptr<ConfigWatcherState> state,
                                 FolderWatchFactory make_watch, std::shared_ptr<Clock> clock, WorkerStopFlag stop) {
  // The handler shares ownership of the state and the clock, so both stay valid for as long as the
  // watch keeps the handler. If any set-up step below fails, the thread logs it and ends, and no
  // folder events are stamped.
  auto made = make_watch([state, clock](const FolderEventResult& event) { config_watcher_on_event(*state, *clock, event); });
  if (!made) {
    DUZ_ERROR(kTarget, "config_watcher: failed to create watcher: {}", made.error());
    return;
  }
  std::shared_ptr<FolderWatch> watch = std::move(*made);
  // The folder has to exist before the watch is placed on it.
  if (auto created = ensure_folder(folder); !created) {
    DUZ_ERROR(kTarget, "config_watcher: failed to watch {}: {}", folder.string(), created.error());
    return;
  }
  if (auto watching = watch->watch(folder, std::string(kConfigFileName)); !watching) {
    DUZ_ERROR(kTarget, "config_watcher: failed to watch {}: {}", folder.string(), watching.error());
    return;
  }
  DUZ_INFO(kTarget, "config_watcher: watching {}", folder.string());
  // Held weakly so that the stop callback does not prolong the watch's life once this thread has
  // returned.
  std::weak_ptr<FolderWatch> woken = watch;
  stop.on_stop([woken] {
    if (auto w = woken.lock()) w->interrupt();
  });
  while (!stop.is_stopped()) watch->wait_and_dispatch(std::nullopt);
}

}  // namespace duz::settings
