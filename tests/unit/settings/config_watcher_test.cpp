// The configuration watcher on a fake clock and a fake watch: one table of writes, each with
// the ordered calls its application makes; the watch thread's start-up; and the folder watch on
// real inotify with real files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "settings/config_watcher.hpp"
#include "settings/linux/inotify_watch.hpp"
#include "settings_fixture.hpp"
#include "util/log.hpp"

namespace duz::settings::testing {
namespace {

namespace fs = std::filesystem;
using Kind = FolderEvent::Kind;
using namespace std::chrono_literals;

using FileContent = std::variant<AppConfig, std::string>;  // a record, or the reload's error

// Stands in for the application around the watcher. Each call is recorded as one string, so a test
// can compare the whole sequence at once, and the answers come from the fields below, which a test
// sets before the pass that uses them.
class FakePeers final : public ConfigWatcherPeers {
 public:
  // Not guarded by a lock. Tests that run the apply loop on a thread leave it alone and read the
  // guarded reload times instead; the others call the apply pass on their own thread.
  std::vector<std::string> calls;
  // Where the fake clock stood at each reload (read by a test thread beside the apply loop).
  std::shared_ptr<FakeClock> clock;
  std::mutex reloads_mutex;
  std::vector<Instant> reloads;
  // Holds what the next reload returns: a record for a readable file, or a text for a failed one.
  // It stays until replaced, so several reloads can get the same answer.
  FileContent file = AppConfig{};
  std::set<std::string> failing_hotkeys;
  bool unregister_fails = false;
  bool autostart_fails = false;

  tl::expected<AppConfig, std::string> reload_config() override {
    calls.push_back("reload");
    // The tables leave the clock null and work out reload times themselves; the loop test sets it,
    // because there the reload happens on another thread.
    if (clock) {
      std::lock_guard lock(reloads_mutex);
      reloads.push_back(clock->now());
    }
    if (auto* error = std::get_if<std::string>(&file)) return tl::unexpected(*error);
    return std::get<AppConfig>(file);
  }
  void resync_tray() override { calls.push_back("resync_tray"); }
  void update_channel_changed() override { calls.push_back("update_channel_changed"); }
  void standby_changed() override { calls.push_back("standby_changed"); }
  tl::expected<void, std::string> register_hotkey(const std::string& hotkey, TriggerMode mode) override {
    // The mode is part of the entry, as in "register_hotkey:Ctrl+Shift+D:vad", so registering the
    // right chord with a stale mode is noticed too.
    calls.push_back("register_hotkey:" + hotkey + ":" + std::string(wire_name(mode)));
    // The call is recorded before it fails, so an attempt and the fallback after it both show up
    // in the sequence.
    if (failing_hotkeys.count(hotkey)) return tl::unexpected(std::string("cannot grab ") + hotkey);
    return {};
  }
  tl::expected<void, std::string> unregister_all_shortcuts() override {
    calls.push_back("unregister_all");
    if (unregister_fails) return tl::unexpected(std::string("the shortcut service is gone"));
    return {};
  }
  tl::expected<void, std::string> sync_autostart(bool enabled) override {
    calls.push_back(enabled ? "sync_autostart:true" : "sync_autostart:false");
    if (autostart_fails) return tl::unexpected(std::string("autostart folder is read-only"));
    return {};
  }
};

// A watch whose events the test hands over; its waits sleep on the fake clock.
class FakeWatch final : public FolderWatch {
 public:
  FakeWatch(FolderEventHandler handler, std::shared_ptr<FakeClock> clock, std::optional<std::string> watch_error)
      : handler_(std::move(handler)), clock_(std::move(clock)), watch_error_(std::move(watch_error)) {}
  tl::expected<void, std::string> watch(const fs::path&, const std::string& file_name) override {
    if (watch_error_) return tl::unexpected(*watch_error_);
    EXPECT_EQ(file_name, "config.json");
    return {};
  }
  // Nothing is dispatched here: events come in through emit, on the caller's thread. With a
  // time-out the wait lasts until the fake clock has moved that far; without one it blocks until
  // interrupt is called, however far the clock moves.
  void wait_and_dispatch(std::optional<Duration> timeout) override {
    if (timeout) return clock_->sleep_for(*timeout);
    std::unique_lock lock(mutex_);
    waiting_ = true;
    // The same condition variable serves the test waiting for a waiter and the watch thread
    // waiting for an interruption, so notify_all is used: waking a single thread could pick the
    // wrong one.
    woken_.notify_all();
    woken_.wait(lock, [&] { return interrupted_; });
    waiting_ = false;
  }
  void interrupt() override {
    std::lock_guard lock(mutex_);
    // The flag is never cleared, so an interruption that arrives before the wait begins is not
    // lost; the wait then returns at once.
    interrupted_ = true;
    woken_.notify_all();
  }
  // Until the watch thread blocks in its wait (or `limit` passes).
  bool wait_for_waiter(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex_);
    // The limit runs in real time, not on the fake clock, so a watch thread that never reaches its
    // wait makes the test fail instead of hang.
    return woken_.wait_for(lock, limit, [&] { return waiting_; });
  }
  void emit(const FolderEventResult& event) { handler_(event); }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool waiting_ = false;
  bool interrupted_ = false;
  FolderEventHandler handler_;
  std::shared_ptr<FakeClock> clock_;
  std::optional<std::string> watch_error_;
};

// The base is taken by value, so a row can derive a record from a shared one such as chord without
// altering it for the rows after it.
AppConfig with(std::function<void(AppConfig&)> change, AppConfig base = AppConfig{}) {
  change(base);
  return base;
}

struct Write {
  // Must be a multiple of 50 from 0 to 2000. The table's loop compares it for equality with its
  // own steps, so a write at 75 would never be delivered.
  int at_ms;
  FolderEventResult event;
  // An empty optional leaves the earlier content in place, as when a second event reports the same
  // file.
  std::optional<FileContent> file;  // what "config.json" holds from this write on
};

FolderEventResult event(Kind kind, std::vector<std::string> names) { return FolderEvent{kind, std::move(names)}; }

// Polls `done` in real time every millisecond until it holds or `limit` passes.
bool eventually_true(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is checked at least once even with a limit
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}
FolderEventResult modified(std::optional<std::string> name = "config.json") {
  return event(Kind::Modified, {name.value_or("config.json")});
}

// One scenario: the state before, the writes on a time line, and what must come of them. Calls and
// reload times are compared in full, while the logged lines are looked up one by one, so other
// lines may appear beside them.
struct Row {
  std::string name;
  AppConfig before;
  std::vector<Write> writes;
  std::vector<std::string> calls;
  std::vector<int> reloads_at_ms;  // when each reload happened, in order
  std::function<void(FakePeers&)> script;   // sets up the peers' answers
  // Describes just the fields that should have moved. A hotkey that could not be registered is
  // left out, for instance, which means the previous one must still be recorded.
  std::function<void(LastApplied&)> after;  // last_applied from `before`, changed
  std::vector<std::string> logged = {};
};

TEST(ConfigWatcher, EachWriteAppliesItsDifferencesInOrder) {
  const AppConfig defaults;
  const AppConfig chord = with([](AppConfig& c) { c.hotkey = "Ctrl+Shift+D"; c.trigger_mode = TriggerMode::Vad; });
  const AppConfig right_alt = with([](AppConfig& c) { c.hotkey = "AltRight"; });
  // Reload times follow from the last stamp plus the quiet period. Writes at 0 and 200 give one
  // reload at 200 + 350 = 550, and a temporary file moved into place at 50 gives one at 400. A
  // failed reload uses up its stamp, so it is not tried again until another write. When a new
  // hotkey fails, the previous chord is registered again with the new mode, not the old one.
  const std::vector<Row> rows = {
      {"two writes 200 ms apart are applied once, 350 ms after the second",
       defaults,
       {{0, modified(), with([](AppConfig& c) { c.language = "en"; })}, {200, modified(), std::nullopt}},
       {"reload", "resync_tray"},
       {550},
       {},
       [](LastApplied& a) { a.language = "en"; }},
      {"a touch that changes nothing applies nothing and logs nothing",
       defaults,
       {{0, event(Kind::Modified, {"config.json"}), defaults}},
       {"reload"},
       {350},
       {},
       {},
       {}},
      {"other files, a removal and another letter case set no stamp",
       defaults,
       {{0, event(Kind::Modified, {"other.json"}), with([](AppConfig& c) { c.language = "en"; })},
        {50, event(Kind::Created, {"config.json.bak", "Config.json"}), std::nullopt},
        {100, event(Kind::Removed, {"config.json"}), std::nullopt},
        {150, event(Kind::Other, {"config.json"}), std::nullopt}},
       {},
       {},
       {},
       {}},
      {"saving through a temporary file moved onto the name sets one stamp",
       defaults,
       {{0, event(Kind::Created, {"config.json.tmp"}), with([](AppConfig& c) { c.warm_mic = true; })},
        {0, event(Kind::Modified, {"config.json.tmp"}), std::nullopt},
        {50, event(Kind::Modified, {"config.json.tmp"}), std::nullopt},
        {50, event(Kind::Modified, {"config.json"}), std::nullopt}},
       {"reload", "standby_changed"},
       {400},
       {},
       [](LastApplied& a) { a.warm_mic = true; }},
      {"renaming config.json away counts as a write, so does a lost-events report",
       defaults,
       {{0, event(Kind::Modified, {"config.json"}), std::string("config.json: No such file or directory")},
        {1000, event(Kind::Overflow, {}), with([](AppConfig& c) { c.language = ""; })}},
       {"reload", "reload", "resync_tray"},
       {350, 1350},
       {},
       [](LastApplied& a) { a.language = ""; },
       {"config_watcher: failed to read config: config.json: No such file or directory",
        "config_watcher: the watch lost events; reading the config again"}},
      {"a malformed file is read once and not again until the next write",
       defaults,
       {{0, modified(), std::string("config.json: parse error at line 1, column 9")}},
       {"reload"},
       {350},
       {},
       {},
       {"config_watcher: failed to read config: config.json: parse error at line 1, column 9"}},
      {"a notify error is only logged",
       defaults,
       {{0, FolderEventResult(tl::unexpected(std::string("Too many open files"))), with([](AppConfig& c) { c.language = "en"; })}},
       {},
       {},
       {},
       {},
       {"config_watcher: notify error: Too many open files"}},
      {"a channel change tells the account side",
       defaults,
       {{0, modified(), with([](AppConfig& c) { c.update_channel = UpdateChannel::Nightly; })}},
       {"reload", "update_channel_changed"},
       {350},
       {},
       [](LastApplied& a) { a.update_channel = UpdateChannel::Nightly; }},
      {"a device change resyncs the tray and restarts the standby",
       defaults,
       {{0, modified(), with([](AppConfig& c) { c.input_device = "USB Mic"; })}},
       {"reload", "resync_tray", "standby_changed"},
       {350},
       {},
       [](LastApplied& a) { a.input_device = "USB Mic"; }},
      {"hotkey and mode together register the new chord once, with the new mode",
       defaults,
       {{0, modified(), chord}},
       {"reload", "unregister_all", "register_hotkey:Ctrl+Shift+D:vad"},
       {350},
       {},
       [](LastApplied& a) { a.hotkey = "Ctrl+Shift+D"; a.trigger_mode = TriggerMode::Vad; },
       {"config_watcher: hotkey re-registered as 'Ctrl+Shift+D'"}},
      {"a hotkey that fails is followed by the previous one again, which stays recorded",
       chord,
       {{0, modified(), with([](AppConfig& c) { c.hotkey = "Hyper+Q"; c.trigger_mode = TriggerMode::Toggle; }, chord)}},
       {"reload", "unregister_all", "register_hotkey:Hyper+Q:toggle", "register_hotkey:Ctrl+Shift+D:toggle"},
       {350},
       [](FakePeers& p) { p.failing_hotkeys = {"Hyper+Q"}; },
       [](LastApplied& a) { a.trigger_mode = TriggerMode::Toggle; },
       {"config_watcher: FAILED to register new hotkey 'Hyper+Q': cannot grab Hyper+Q — attempting to restore "
        "previous hotkey 'Ctrl+Shift+D'",
        "config_watcher: previous hotkey 'Ctrl+Shift+D' restored after failed update"}},
      {"when the previous one fails too the user is told there is no hotkey",
       chord,
       {{0, modified(), with([](AppConfig& c) { c.hotkey = "Hyper+Q"; }, chord)}},
       {"reload", "unregister_all", "register_hotkey:Hyper+Q:vad", "register_hotkey:Ctrl+Shift+D:vad"},
       {350},
       [](FakePeers& p) { p.failing_hotkeys = {"Hyper+Q", "Ctrl+Shift+D"}; },
       {},
       {"config_watcher: FAILED to restore previous hotkey 'Ctrl+Shift+D': cannot grab Ctrl+Shift+D — user has no "
        "active hotkey until next config write"}},
      {"a switch to Right Alt registers it, so its hook starts",
       chord,
       {{0, modified(), with([](AppConfig& c) { c.hotkey = "AltRight"; }, chord)}},
       {"reload", "unregister_all", "register_hotkey:AltRight:vad"},
       {350},
       {},
       [](LastApplied& a) { a.hotkey = "AltRight"; }},
      {"a switch from Right Alt unregisters nothing first",
       right_alt,
       {{0, modified(), chord}},
       {"reload", "register_hotkey:Ctrl+Shift+D:vad"},
       {350},
       {},
       [](LastApplied& a) { a.hotkey = "Ctrl+Shift+D"; a.trigger_mode = TriggerMode::Vad; }},
      {"a mode change alone removes the old mode's registration first",
       chord,
       {{0, modified(), with([](AppConfig& c) { c.trigger_mode = TriggerMode::Toggle; }, chord)}},
       {"reload", "unregister_all", "register_hotkey:Ctrl+Shift+D:toggle"},
       {350},
       {},
       [](LastApplied& a) { a.trigger_mode = TriggerMode::Toggle; },
       {"config_watcher: trigger_mode changed to Toggle"}},
      {"a mode change on Right Alt has nothing to remove; a failed one is still recorded",
       right_alt,
       {{0, modified(), with([](AppConfig& c) { c.trigger_mode = TriggerMode::Vad; }, right_alt)}},
       {"reload", "register_hotkey:AltRight:vad"},
       {350},
       [](FakePeers& p) { p.failing_hotkeys = {"AltRight"}; },
       [](LastApplied& a) { a.trigger_mode = TriggerMode::Vad; },
       {"config_watcher: failed to apply new trigger_mode for 'AltRight': cannot grab AltRight"}},
      {"a failed unregister is logged and the new chord registered anyway",
       chord,
       {{0, modified(), with([](AppConfig& c) { c.hotkey = "Ctrl+Alt+K"; }, chord)}},
       {"reload", "unregister_all", "register_hotkey:Ctrl+Alt+K:vad"},
       {350},
       [](FakePeers& p) { p.unregister_fails = true; },
       [](LastApplied& a) { a.hotkey = "Ctrl+Alt+K"; },
       {"config_watcher: failed to unregister shortcuts: the shortcut service is gone"}},
      {"a failed autostart sync is recorded and not retried by the next change",
       defaults,
       {{0, modified(), with([](AppConfig& c) { c.auto_start = true; })},
        {1000, modified(), with([](AppConfig& c) { c.auto_start = true; c.language = "es"; })}},
       {"reload", "sync_autostart:true", "reload", "resync_tray"},
       {350, 1350},
       [](FakePeers& p) { p.autostart_fails = true; },
       [](LastApplied& a) { a.auto_start = true; a.language = "es"; },
       {"config_watcher: failed to sync autostart: autostart folder is read-only"}},
      {"every setting at once, in the order of application",
       defaults,
       {{0, modified(), with([](AppConfig& c) {
           // Language leads to the tray resync, raw_capture to the standby call, and hotkey with
           // trigger_mode to a single registration. The order in which they are set here has no
           // bearing on the order of the calls.
           c.language = "de";
           c.update_channel = UpdateChannel::Nightly;
           c.raw_capture = false;
           c.trigger_mode = TriggerMode::Toggle;
           c.hotkey = "Ctrl+Shift+D";
           c.auto_start = true;
           c.detection_preset = DetectionPreset::Noisy;  // not the watcher's
         })}},
       {"reload", "resync_tray", "update_channel_changed", "standby_changed", "unregister_all",
        "register_hotkey:Ctrl+Shift+D:toggle", "sync_autostart:true"},
       {350},
       {},
       [](LastApplied& a) {
         // Starting from the defaults, this names the fields that must be recorded as applied;
         // detection_preset has no place among them.
         a.language = "de";
         a.update_channel = UpdateChannel::Nightly;
         a.raw_capture = false;
         a.trigger_mode = TriggerMode::Toggle;
         a.hotkey = "Ctrl+Shift+D";
         a.auto_start = true;
       },
       {"config_watcher: external config change detected (hotkey_changed=true, autostart_changed=true, "
        "trigger_mode_changed=true, standby_changed=true, language_changed=true, channel_changed=true)",
        "config_watcher: autostart set to true"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A capture per row keeps the counts below free of lines logged by the row before.
    log::ScopedLogCapture logs;
    auto clock = std::make_shared<FakeClock>();
    const Instant start = clock->now();
    ConfigWatcherState state(last_applied_from(row.before));
    FakePeers peers;
    if (row.script) row.script(peers);
    // The handler runs the watcher's real event code against this row's state, so the filtering of
    // names and kinds is tested together with the apply pass.
    FakeWatch watch([&](const FolderEventResult& e) { config_watcher_on_event(state, *clock, e); }, clock, std::nullopt);
    std::vector<int> reloads_at;
    // Running to 2000 leaves room after the last expected reload at 1350, so a repeated or late
    // one would show up in the lists.
    for (int t = 0; t <= 2000; t += 50) {
      for (const auto& w : row.writes) {
        if (w.at_ms != t) continue;
        // The content changes before the event is handed over, as on a real disk, where the report
        // follows the write.
        if (w.file) peers.file = *w.file;
        watch.emit(w.event);
      }
      // Events at step t are stamped with the clock at t, then time moves and the pass runs at t +
      // 50. A stamp at 0 is thus first seen as 350 old in the step where t is 300.
      clock->advance(50ms);
      // The answer is true when the pass went as far as a reload, including one that failed: the
      // malformed-file row still expects an entry at 350.
      if (config_watcher_apply_pass(state, peers, *clock)) {
        reloads_at.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count()));
      }
    }
    EXPECT_EQ(peers.calls, row.calls);
    EXPECT_EQ(reloads_at, row.reloads_at_ms);
    // Built from the state before plus the declared changes, so a field that moved without being
    // declared fails the comparison as well.
    LastApplied expected = last_applied_from(row.before);
    if (row.after) row.after(expected);
    EXPECT_TRUE(*state.last_applied.lock_quiet() == expected);
    // Exactly one occurrence is required; a message logged twice is as wrong as a missing one.
    for (const auto& line : row.logged) EXPECT_EQ(logs.count(line), 1u) << line;
    // With no call beyond the reload nothing was applied, so the summary of changes must not
    // appear.
    if (row.calls.size() <= 1) {
      EXPECT_EQ(logs.count("external config change detected"), 0u);
    }
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, "vozozivorize_dod::config_watcher") << r.message;
  }
}

TEST(ConfigWatcher, PoisonedLocksAreReportedAtTheirSitesAndTheWorkGoesOn) {
  auto clock = std::make_shared<FakeClock>();
  ConfigWatcherState state(last_applied_from(AppConfig{}));
  // The two locks guard different types, so the loop carries their addresses as untyped pointers
  // and the body picks the matching member.
  for (auto* poison : {static_cast<void*>(&state.pending), static_cast<void*>(&state.last_applied)}) {
    try {
      if (poison == &state.pending) {
        // The exception unwinds the stack while the guard is held, and releasing it that way is
        // what marks the lock as poisoned.
        auto g = state.pending.lock_quiet();
        throw std::runtime_error("holder failed");
      }
      auto g = state.last_applied.lock_quiet();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  // Capturing starts after the locks are poisoned, so the messages checked below come from the
  // event and the apply pass, not from the set-up.
  log::ScopedLogCapture logs;
  FakePeers peers;
  peers.file = with([](AppConfig& c) { c.language = "en"; });
  config_watcher_on_event(state, *clock, modified());
  // Advancing by exactly the quiet period is enough: a stamp that is precisely that old is due.
  clock->advance(kQuietPeriod);
  EXPECT_TRUE(config_watcher_apply_pass(state, peers, *clock));
  EXPECT_EQ(peers.calls, (std::vector<std::string>{"reload", "resync_tray"}));
  // The text in brackets tells the places apart. The same pending lock is reported once as
  // "pending (notify)" from the event side and once as "pending" from the apply pass, and
  // last_applied differs between reading and writing.
  EXPECT_TRUE(logs.contains("pending (notify): mutex poisoned, recovering", log::Level::Error));
  EXPECT_TRUE(logs.contains("pending: mutex poisoned, recovering", log::Level::Error));
  EXPECT_TRUE(logs.contains("last_applied (read): mutex poisoned, recovering", log::Level::Error));
  EXPECT_TRUE(logs.contains("last_applied (language write): mutex poisoned, recovering", log::Level::Error));
}

// Joins `thread` once `done` is set; a thread still running after `limit` is left (detached)
// and the answer is false.
bool joins_within(std::thread& thread, const std::atomic<bool>& done, std::chrono::seconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  if (!done) {
    // Destroying a std::thread that is still joinable ends the process, so a stuck thread is
    // detached to let the test report a failure. Such a thread may outlive the test body, so what
    // it uses should be owned by it or shared with it.
    thread.detach();
    return false;
  }
  thread.join();
  return true;
}

TEST(ConfigWatcher, AStopEndsBothThreadsAtOnceWithoutTheirClock) {
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<ConfigWatcherState>(last_applied_from(AppConfig{}));
  auto peers = std::make_shared<FakePeers>();
  TempFolder home;
  fs::path folder = home.path() / "fresh" / "app.velmora.duzivuroveri";
  WorkerStopFlag stop;
  // The watch thread creates and owns the watch; the test just borrows its address through this
  // atomic. The pointer may be used only while that thread is still running, here before stop is
  // called.
  auto made = std::make_shared<std::atomic<FakeWatch*>>(nullptr);
  FolderWatchFactory factory = [clock, made](FolderEventHandler handler) -> tl::expected<std::unique_ptr<FolderWatch>, std::string> {
    auto watch = std::make_unique<FakeWatch>(std::move(handler), clock, std::nullopt);
    *made = watch.get();
    return std::unique_ptr<FolderWatch>(std::move(watch));
  };
  log::ScopedLogCapture logs;
  auto apply_done = std::make_shared<std::atomic<bool>>(false);
  auto watch_done = std::make_shared<std::atomic<bool>>(false);
  // Everything is captured by value: the shared pointers keep the state alive for a detached
  // thread, and the copied flag still reacts to stop on the original, so the copies share one
  // signal.
  std::thread apply([=] {
    config_watcher_apply_loop(state, peers, clock, stop);
    *apply_done = true;
  });
  std::thread watching([=] {
    config_watcher_watch_thread(folder, state, factory, clock, stop);
    *watch_done = true;
  });
  ASSERT_TRUE(eventually_true([&] { return made->load() != nullptr; }));
  // The watch thread blocks on its watch with no time-out: nothing wakes it but a change.
  ASSERT_TRUE(made->load()->wait_for_waiter());
  // A fresh install's folder is created, for the user alone, before it is watched.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The parent "fresh" did not exist either, so both created levels must be closed to other users,
  // not just the last one.
  EXPECT_EQ(::stat(folder.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(logs.contains("config_watcher: watching " + folder.string(), log::Level::Info));
  // The fake clock stands still in this test, so a thread sleeping on it would never wake for the
  // stop. Idle threads must therefore wait on something that stop can signal.
  EXPECT_EQ(clock->sleepers(), 0) << "a thread sleeps on the clock while nothing is pending";
  stop.stop();
  EXPECT_TRUE(joins_within(apply, *apply_done));
  EXPECT_TRUE(joins_within(watching, *watch_done));
}

TEST(ConfigWatcher, TheLoopAppliesAQuietPeriodAfterTheLastWriteAndOnlyThen) {
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<ConfigWatcherState>(last_applied_from(AppConfig{}));
  auto peers = std::make_shared<FakePeers>();
  peers->clock = clock;
  peers->file = with([](AppConfig& c) { c.language = "en"; });
  WorkerStopFlag stop;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread apply([=] {
    config_watcher_apply_loop(state, peers, clock, stop);
    *done = true;
  });
  // Returns a copy made under the lock, so the test can inspect it while the apply thread may be
  // adding to the original.
  auto reloads = [&] {
    std::lock_guard lock(peers->reloads_mutex);
    return peers->reloads;
  };
  // Idle for an hour of the clock: nothing is read.
  clock->advance(1h);
  // Shows an absence by waiting 100 ms of real time, which gives the apply thread a chance to act
  // wrongly before the test moves on.
  EXPECT_FALSE(eventually_true([&] { return !reloads().empty(); }, 100ms));
  // Two writes 200 ms apart, then the clock in small steps: one reload, 350 ms after the second.
  const Instant first = clock->now();
  config_watcher_on_event(*state, *clock, modified());
  clock->advance(200ms);
  // This second stamp replaces the first, moving the due time from 350 to 200 + 350 = 550 after
  // the first write.
  config_watcher_on_event(*state, *clock, modified());
  while (clock->now() + 7ms < first + 549ms) clock->advance(7ms);
  // The steps of 7 end at 543, since one more would reach 550. This covers the remaining 6 and
  // stops at 549, one millisecond before the reload is due.
  clock->advance(first + 549ms - clock->now());
  EXPECT_FALSE(eventually_true([&] { return !reloads().empty(); }, 100ms));
  clock->advance(1ms);
  ASSERT_TRUE(eventually_true([&] { return !reloads().empty(); }));
  // Comparing the whole list checks two things at once: the reload happened at the exact instant
  // it was due, and it happened once.
  EXPECT_EQ(reloads(), std::vector<Instant>{first + 550ms});
  stop.stop();
  EXPECT_TRUE(joins_within(apply, *done));
}

TEST(ConfigWatcher, AWatchThatCannotStartIsLoggedAndTheThreadEnds) {
  auto clock = std::make_shared<FakeClock>();
  auto state = std::make_shared<ConfigWatcherState>(last_applied_from(AppConfig{}));
  TempFolder home;
  log::ScopedLogCapture logs;
  // Called directly on the test's thread, so getting past this call is itself the proof that the
  // function returns after a failure. The flag passed in is never stopped.
  config_watcher_watch_thread(
      home.path(), state,
      [](FolderEventHandler) -> tl::expected<std::unique_ptr<FolderWatch>, std::string> {
        return tl::unexpected(std::string("Too many open files"));
      },
      clock, WorkerStopFlag{});
  EXPECT_TRUE(logs.contains("config_watcher: failed to create watcher: Too many open files", log::Level::Error));
  config_watcher_watch_thread(
      home.path(), state,
      [clock](FolderEventHandler handler) -> tl::expected<std::unique_ptr<FolderWatch>, std::string> {
        // Here the watch is created and then refuses the folder, a separate failure with its own
        // message that names the folder.
        return std::unique_ptr<FolderWatch>(std::make_unique<FakeWatch>(std::move(handler), clock, "No space left on device"));
      },
      clock, WorkerStopFlag{});
  EXPECT_TRUE(logs.contains("config_watcher: failed to watch " + home.path().string() + ": No space left on device",
                            log::Level::Error));
}

// The real folder watch: each file operation either stamps "config.json" or not.
class InotifyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = home_.path() / "app";
    fs::create_directories(folder_ / "sub");
    // Written before a watch is started, so the set-up itself leaves no event behind for the first
    // check.
    write_file(folder_ / "config.json", "{}");
    auto made = make_inotify_watch([this](const FolderEventResult& e) { config_watcher_on_event(state_, *clock_, e); });
    ASSERT_TRUE(made) << made.error();
    watch_ = std::move(*made);
  }
  // Kept apart from SetUp so that a test can first rearrange the folder, such as replacing the
  // file with a link, before the watch looks at it.
  void start_watch() { ASSERT_TRUE(watch_->watch(folder_, "config.json")); }
  // Drains what the operation caused and answers whether it stamped, then clears the stamp.
  bool stamped() {
    watch_->wait_and_dispatch(50ms);
    auto pending = state_.pending.lock_quiet();
    bool was = pending->has_value();
    // Cleared so that the next check sees only its own operation; a stamp left over would make a
    // case that should not stamp look as if it did.
    pending->reset();
    return was;
  }

  TempFolder home_;
  fs::path folder_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Declared before the watch, so it is destroyed after it; the watch's handler refers to this
  // state through the fixture.
  ConfigWatcherState state_{last_applied_from(AppConfig{})};
  std::unique_ptr<FolderWatch> watch_;
};

TEST_F(InotifyFiles, WritesOfConfigJsonStampAndNothingElseDoes) {
  start_watch();
  struct Case {
    std::string what;
    std::function<void()> op;
    bool stamps;
  };
  // The rows run in order on one folder and build on each other. "created anew" needs the file to
  // have been renamed away just before, and "removed" needs it to exist again. Moving the file
  // away stamps although the name is gone, whereas deleting it does not.
  const Case cases[] = {
      {"write", [&] { write_file(folder_ / "config.json", R"({"language":"en"})"); }, true},
      {"attributes", [&] { fs::permissions(folder_ / "config.json", fs::perms::owner_read | fs::perms::owner_write); }, true},
      {"another file", [&] { write_file(folder_ / "other.json", "{}"); }, false},
      {"another letter case", [&] { write_file(folder_ / "Config.json", "{}"); }, false},
      {"a file in a subfolder", [&] { write_file(folder_ / "sub" / "config.json", "{}"); }, false},
      {"a temporary file moved onto the name",
       [&] {
         write_file(folder_ / "config.json.tmp", "{}");
         // The rename is what brings the name config.json into play; the write to the temporary
         // file alone concerns another name.
         fs::rename(folder_ / "config.json.tmp", folder_ / "config.json");
       },
       true},
      {"renamed away", [&] { fs::rename(folder_ / "config.json", folder_ / "config.json.old"); }, true},
      {"created anew", [&] { write_file(folder_ / "config.json", "{}"); }, true},
      {"removed", [&] { fs::remove(folder_ / "config.json"); }, false},
  };
  for (const auto& c : cases) {
    c.op();
    EXPECT_EQ(stamped(), c.stamps) << c.what;
  }
}

TEST_F(InotifyFiles, AWaitWithoutTimeOutEndsWithAChangeOrAnInterruption) {
  for (bool interrupt : {false, true}) {
    // A watch of its own for each case: a write's later events (its close after its modify)
    // may still be queued after the first wait, and would end the next one at once.
    auto made = make_inotify_watch([this](const FolderEventResult& e) { config_watcher_on_event(state_, *clock_, e); });
    ASSERT_TRUE(made) << made.error();
    watch_ = std::move(*made);
    start_watch();
    std::atomic<bool> done{false};
    std::thread waiting([&] {
      watch_->wait_and_dispatch(std::nullopt);
      done = true;
    });
    // The wait must still be blocked after 100 ms of real time; without this a wait that returned
    // at once would pass the check below.
    EXPECT_FALSE(eventually_true([&] { return done.load(); }, 100ms));
    // Called from the test's thread while the other one is blocked inside the wait, so interrupt
    // has to work across threads.
    if (interrupt) watch_->interrupt();
    else write_file(folder_ / "config.json", R"({"language":"en"})");
    EXPECT_TRUE(joins_within(waiting, done)) << (interrupt ? "interrupted" : "written");
  }
  // Once interrupted, every later wait ends at once too: the watch is being given up.
  watch_->wait_and_dispatch(std::nullopt);
}

TEST_F(InotifyFiles, ALinkedConfigIsFollowedToItsTargetsFolder) {
  fs::path dotfiles = home_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  write_file(dotfiles / "duz.json", "{}");
  fs::remove(folder_ / "config.json");
  fs::create_symlink(dotfiles / "duz.json", folder_ / "config.json");
  // Started after the link is in place, because the watch has to find the link's target to know
  // which other folder and file name matter.
  start_watch();
  write_file(dotfiles / "duz.json", R"({"language":"en"})");
  EXPECT_TRUE(stamped()) << "the target written in place";
  write_file(dotfiles / "other.json", "{}");
  EXPECT_FALSE(stamped()) << "another file beside the target";
  write_file(dotfiles / "duz.json.tmp", "{}");
  // The rename puts a different file under the target's name. A watch tied to the old file itself
  // would miss this and later writes, so the target's folder has to be watched by name.
  fs::rename(dotfiles / "duz.json.tmp", dotfiles / "duz.json");
  EXPECT_TRUE(stamped()) << "the target replaced by a rename";
  // Back in the folder that holds the link: an unrelated name there must not stamp either, even
  // while a second folder is being followed.
  write_file(folder_ / "other.json", "{}");
  EXPECT_FALSE(stamped());
}

}  // namespace
}  // namespace duz::settings::testing
