// Text target resolution: the three tiers, "check_text_target", the hotkey-press capture and
// the idle poller.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/text_target.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using namespace std::chrono_literals;
using services::TextTarget;
using services::WindowHandle;
using services::WindowInfo;

// Checks which text target is picked when the live caret, the last witnessed window and the
// remembered target are present or absent, and who may store it in the shared record. arrange
// turns a Tier row into the desktop's answers, a registered LastExternalForeground and a
// remembered target. The tests then read the record, the "text-target:state" events and the
// captured log. The poller runs on a real thread paced by the fake clock, and is stopped and
// joined before its fixture goes away.
constexpr WindowHandle kWitnessed = 0x2001;
// Handle, thread, process and name all differ from those of kRemembered, so a mix-up between the
// tiers shows in the comparison.
const TextTarget kLive{0x2002, 5, 6, "Message"};
const TextTarget kRemembered{0x2003, 7, 8, "Notes"};
// The probe's own reason. It has to come back word for word at the end of the user's error and
// inside the fallback log lines.
const std::string kOnPill = "The voice widget is focused, not a text field";

template <typename Pred>
bool eventually(Pred pred) {
  // Gives up after 500 waits of 10 ms, about 5 s of real time. The condition may run up to 501
  // times, which matters to callers that advance the clock inside it.
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::vector<std::string> target_events(CoreFixture& f) {
  // The poller emits from its own thread, so the list is read under the lock and handed out as a
  // copy.
  std::lock_guard lock(f.mutex);
  std::vector<std::string> out;
  for (const auto& e : f.events) {
    if (e.name == "text-target:state") out.push_back(e.payload_json);
  }
  return out;
}

struct Tier {
  const char* name;
  bool probe_finds;
  // Zero is a third case: the tracker is registered but has not seen a window yet.
  std::optional<WindowHandle> witnessed;  // none: LastExternalForeground not registered
  // When empty, the handle is left out of the fake's windows, as for a window that has closed.
  std::optional<WindowInfo> info;         // what the window queries say of the witnessed window
  bool remembered;
  // Expected.
  std::optional<TargetOrigin> origin;  // none: the resolution fails
  std::string target_name;
};

// Every row but the last also has a remembered target, so "Notes" shows that the tiers before it
// gave up, not that they were absent. An empty title is accepted and replaced by a stock name,
// while a missing or invalid one rejects the window. Other tests pick rows 1 and 9 by index, so a
// row inserted before them changes what those tests arrange.
const Tier kTiers[] = {
    {"live caret", true, kWitnessed, WindowInfo{3, 4, "Editor"}, true, TargetOrigin::LiveCaret, "Message"},
    {"witnessed foreground", false, kWitnessed, WindowInfo{3, 4, "Editor — file.txt"}, true,
     TargetOrigin::WitnessedForeground, "Editor — file.txt"},
    {"witnessed foreground without a title", false, kWitnessed, WindowInfo{3, 4, ""}, true,
     TargetOrigin::WitnessedForeground, "Previous foreground window"},
    {"witnessed window closed", false, kWitnessed, std::nullopt, true, TargetOrigin::Remembered, "Notes"},
    {"witnessed window's thread unreadable", false, kWitnessed, WindowInfo{0, 4, "Editor"}, true,
     TargetOrigin::Remembered, "Notes"},
    {"witnessed title not text", false, kWitnessed, WindowInfo{3, 4, std::nullopt}, true, TargetOrigin::Remembered,
     "Notes"},
    {"witnessed title invalid UTF-8", false, kWitnessed, WindowInfo{3, 4, std::string("Ed\xff")}, true,
     TargetOrigin::Remembered, "Notes"},
    {"nothing witnessed yet", false, WindowHandle{0}, std::nullopt, true, TargetOrigin::Remembered, "Notes"},
    {"tracker not registered", false, std::nullopt, std::nullopt, true, TargetOrigin::Remembered, "Notes"},
    {"nothing known", false, kWitnessed, std::nullopt, false, std::nullopt, ""},
};

void arrange(CoreFixture& f, const Tier& tier) {
  f.fakes.desktop->script([&](fakes::FocusScript& s) {
    if (tier.probe_finds) {
      s.probe = kLive;
    } else {
      s.probe = tl::unexpected(kOnPill);
    }
    if (tier.witnessed && tier.info) s.windows[*tier.witnessed] = *tier.info;
  });
  if (tier.witnessed) {
    auto last = std::make_shared<LastExternalForeground>();
    last->hwnd.store(*tier.witnessed);
    f.app->manage(last);
  }
  // The guard is a temporary that lives to the end of the statement, so the write happens under
  // the lock and the lock is free again afterwards. The other one-line accesses to the record work
  // the same way.
  if (tier.remembered) f.app->state<SharedAppState>()->lock_quiet()->text_target = kRemembered;
}

TEST(ResolveTextTarget, ThreeTiers) {
  for (const auto& tier : kTiers) {
    CoreFixture f{false};
    arrange(f, tier);
    log::ScopedLogCapture logs;
    auto resolved = resolve_text_target(f.app);
    // Handled before the success checks, since a failed resolution has no target to read. The page
    // is told "false" once.
    if (!tier.origin) {
      ASSERT_FALSE(resolved) << tier.name;
      EXPECT_EQ(resolved.error(), "Place the cursor in a text field before starting voice typing. " + kOnPill);
      EXPECT_EQ(target_events(f), std::vector<std::string>{"false"}) << tier.name;
      continue;
    }
    ASSERT_TRUE(resolved) << tier.name << ": " << resolved.error();
    EXPECT_EQ(resolved->origin, *tier.origin) << tier.name;
    EXPECT_EQ(resolved->target.name, tier.target_name) << tier.name;
    // Live and witnessed targets can be focused again; a remembered one cannot, though it is still
    // announced as "true".
    EXPECT_EQ(resolved->refocusable(), *tier.origin != TargetOrigin::Remembered) << tier.name;
    EXPECT_EQ(target_events(f), std::vector<std::string>{"true"}) << tier.name;
    if (*tier.origin == TargetOrigin::WitnessedForeground) {
      // Thread 3 and process 4 come from the window queries, as the tracker holds only the handle.
      EXPECT_EQ(resolved->target, (TextTarget{kWitnessed, 3, 4, tier.target_name})) << tier.name;
      EXPECT_TRUE(logs.contains("text target: no live caret (" + kOnPill +
                                    ") — using the last                      witnessed foreground \"" + tier.target_name +
                                    "\"",
                                log::Level::Debug))
          << tier.name;
    }
    if (*tier.origin == TargetOrigin::Remembered) {
      EXPECT_EQ(resolved->target, kRemembered) << tier.name;
      EXPECT_TRUE(logs.contains("text target: no live one (" + kOnPill +
                                    ") — remembering \"Notes\", which cannot be refocused",
                                log::Level::Debug))
          << tier.name;
    }
    // Resolution never writes the remembered target.
    EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target,
              tier.remembered ? std::optional<TextTarget>(kRemembered) : std::nullopt)
        << tier.name;
  }
}

TEST(ResolveTextTarget, AVeryLongTitleIsCutAtACharacter) {
  CoreFixture f{false};
  std::string title(254, 'a');
  title += "\xF0\x9F\x98\x80";  // one character of two UTF-16 units: it no longer fits
  // The title makes 254 + 2 = 256 UTF-16 units, and the last character is dropped whole instead of
  // being split into half a pair. With nothing remembered, a rejected title would fail the
  // resolution rather than fall back unnoticed.
  Tier tier{"long", false, kWitnessed, WindowInfo{3, 4, title}, false, TargetOrigin::WitnessedForeground, ""};
  arrange(f, tier);
  auto resolved = resolve_text_target(f.app);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->target.name, std::string(254, 'a'));
}

TEST(CheckTextTarget, StoresAndAnswersWhateverTheOrigin) {
  CoreFixture f{false};
  // This row also remembers "Notes", so finding the witnessed window in the record afterwards
  // shows that the command replaced it.
  arrange(f, kTiers[1]);  // witnessed foreground
  auto answer = f.call("check_text_target", "dashboard");
  ASSERT_TRUE(answer) << answer.error();
  // 8193 is 0x2001 in decimal. The comparison is on the dumped text, so the key names and their
  // order are fixed as well.
  EXPECT_EQ(json::dump(*answer), R"({"hwnd":8193,"thread_id":3,"process_id":4,"name":"Editor — file.txt"})");
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, (TextTarget{kWitnessed, 3, 4, "Editor — file.txt"}));
}

TEST(CheckTextTarget, FailsWithTheProbesReasonWhenNothingIsKnown) {
  CoreFixture f{false};
  arrange(f, kTiers[9]);
  auto answer = f.call("check_text_target", "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Place the cursor in a text field before starting voice typing. " + kOnPill);
  EXPECT_FALSE(f.app->state<SharedAppState>()->lock_quiet()->text_target);
}

TEST(CaptureCurrentTextTarget, StoresEvenWhileRecordingAndKeepsTheOldTargetOnFailure) {
  CoreFixture f{false};
  f.app->state<SharedAppState>()->lock_quiet()->is_recording = true;
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kLive; });
  capture_current_text_target(f.app);
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = tl::unexpected(kOnPill); });
  capture_current_text_target(f.app);
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);
  // One event for two captures: a failed capture is silent, unlike a failed resolution, which
  // sends "false".
  EXPECT_EQ(target_events(f), std::vector<std::string>{"true"});
}

TEST(TextTargetPoller, RemembersOnlyWhileIdleAndAnnouncesEveryFind) {
  CoreFixture f{false};
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kLive; });
  WorkerStopFlag stop;
  std::thread poller([&] { text_target_poller(f.app, stop); });
  // The first probe needs no clock step: the poller looks once before it waits.
  ASSERT_TRUE(eventually([&] { return target_events(f).size() == 1; }));
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);

  // While recording, the poller still announces but keeps the target recording began with.
  f.app->state<SharedAppState>()->lock_quiet()->is_recording = true;
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kRemembered; });
  // The poller's wait ends only when the fake clock moves, so each try advances it. Several cycles
  // may pass between two looks, hence at least two events rather than exactly two.
  ASSERT_TRUE(eventually([&] {
    f.clock->advance(300ms);
    return target_events(f).size() >= 2;
  }));
  // kRemembered was found and announced, but a running recording keeps it out of the record.
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);

  // A failed probe sends nothing and changes nothing. Two more probes start before the record
  // goes idle, so that no cycle that probed the old answer is still under way.
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = tl::unexpected(kOnPill); });
  auto probes_pass = [&](std::size_t more) {
    // Relative to the count on entry: with 5 probes logged and 2 more asked for, it waits for 7.
    const std::size_t until = f.fakes.desktop->log.count("probe_text_target") + more;
    return eventually([&] {
      f.clock->advance(300ms);
      return f.fakes.desktop->log.count("probe_text_target") >= until;
    });
  };
  ASSERT_TRUE(probes_pass(2));
  f.app->state<SharedAppState>()->lock_quiet()->is_recording = false;
  // Taken once the failing answer is in force, so any later event would have to come from a failed
  // probe.
  const auto before = target_events(f).size();
  ASSERT_TRUE(probes_pass(3));
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);
  EXPECT_EQ(target_events(f).size(), before);

  stop.stop();
  poller.join();
}

TEST(TextTargetPoller, WaitsItsPeriodOnTheCoreClock) {
  CoreFixture f{false};
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kLive; });
  WorkerStopFlag stop;
  std::thread poller([&] { text_target_poller(f.app, stop); });
  ASSERT_TRUE(eventually([&] { return target_events(f).size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(target_events(f).size(), 1u);  // no real-time polling while the fake clock stands
  // Nobody moves the clock again, so the flag itself has to end the poller's wait; otherwise join
  // would not return.
  stop.stop();
  poller.join();
}

void poison(SharedAppState& state) {
  try {
    // Declared inside the try so that the exception destroys it while unwinding; releasing the
    // lock that way is what poisons the record.
    auto guard = state.lock_quiet();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(TextTargetLocks, NamedSitesRecoverAndThePollerSkipsAPoisonedRecord) {
  CoreFixture f{false};
  poison(*f.app->state<SharedAppState>());
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kLive; });
  log::ScopedLogCapture logs;
  capture_current_text_target(f.app);
  EXPECT_TRUE(logs.contains("AppState (capture_current_text_target): mutex poisoned, recovering", log::Level::Error));
  ASSERT_TRUE(f.call("check_text_target", "dashboard"));
  // The poison outlasts the first recovery, so the second site meets it again and logs under its
  // own name.
  EXPECT_TRUE(logs.contains("AppState (check_text_target): mutex poisoned, recovering", log::Level::Error));
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);

  // The poller stores nothing in a poisoned record, says nothing of it, and still announces.
  f.fakes.desktop->script([](fakes::FocusScript& s) { s.probe = kRemembered; });
  // Drops the two recovery messages above, which would otherwise break the check that the poller
  // logs none.
  logs.clear();
  WorkerStopFlag stop;
  std::thread poller([&] { text_target_poller(f.app, stop); });
  // One event each from the capture, the command and the poller's first probe.
  ASSERT_TRUE(eventually([&] { return target_events(f).size() == 3; }));
  stop.stop();
  poller.join();
  EXPECT_EQ(f.app->state<SharedAppState>()->lock_quiet()->text_target, kLive);
  EXPECT_FALSE(logs.contains("mutex poisoned"));
}

TEST(Setup, StartsThePollerAndTheExitEventStopsIt) {
  // Setup runs here, unlike in the other tests of this group, because it is setup that registers
  // the poller's stop flag.
  CoreFixture f;
  EXPECT_TRUE(f.app->try_state<TextTargetPollerStopFlag>());
  on_run_event(f.app, framework::RunEvent{framework::RunEvent::Kind::Exit, {}, {}});
  EXPECT_TRUE(f.app->state<TextTargetPollerStopFlag>()->flag.is_stopped());
}

}  // namespace
}  // namespace duz::core::testing
