/*
 * Calls the program's commands by name, as its windows do, and compares the whole answers. The
 * tests follow a call through its stages: finding the name, reading the arguments, checking the
 * window, running the body and answering. Most use a fixture of their own with fake neighbours;
 * where timing or failure matters, some bodies are replaced before the application is built. The
 * texts are compared exactly, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <set>

#include "core/commands/command_table.hpp"
#include "core_fixture.hpp"
#include "util/log.hpp"

namespace duz::core::testing {
namespace {

using commands::kNoBody;

// The set drops repeated names, so 39 names from 39 entries means that none occurs twice. The
// count of Task entries notices a command that moves to or from the task workers.
TEST(CommandTable, HoldsTheThirtyNineCommandsOnce) {
  const auto& table = commands::command_table();
  ASSERT_EQ(table.size(), 39u);
  std::set<std::string_view> names;
  int tasks = 0;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.runs == commands::Runs::Task) ++tasks;
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(tasks, 8);
}

TEST(CommandSurface, NamesMatchExactlyOrAreNotFound) {
  CoreFixture f;
  // Names are compared as they come: a capital letter, a trailing space or a hyphen is enough to
  // miss, and the empty name gets the same kind of answer.
  for (std::string name : {"Get_config", "get_config ", "get-config", "open_harness", "waveform_preview_start",
                           "waveform_preview_stop", ""}) {
    EXPECT_EQ(f.call(name, "dashboard").error(), "Command " + name + " not found") << name;
  }
}

TEST(CommandSurface, ABodyThatThrowsAnswersAnErrorAndTheProgramKeepsServing) {
  // A copy of the default bodies with three replaced; the rest stay as they are, which the last
  // check of this test relies on.
  auto bodies = std::make_shared<commands::CommandBodies>(commands::default_command_bodies());
  bodies->get_config = [](const commands::CommandContext&) -> commands::CommandResult { throw std::bad_alloc(); };
  bodies->history_stats = [](const commands::CommandContext&) -> commands::CommandResult {
    throw std::runtime_error("disk on fire");
  };
  // An int is not a std::exception, so a handler that catches only those would let this one
  // through.
  bodies->stop_recording = [](const commands::CommandContext&) -> commands::CommandResult { throw 42; };
  CoreFixture f(true, {}, bodies);
  // At once on the caller's thread, on the blocking pool and as a task.
  for (std::string name : {"get_config", "history_stats", "stop_recording", "get_config"}) {
    auto answer = f.call(name, "dashboard");
    ASSERT_FALSE(answer.has_value()) << name;
    // The answer names the command but not the cause: "disk on fire" must not reach the window.
    // The second get_config in the list shows that a command which has thrown can be called again.
    EXPECT_EQ(answer.error(), name + " failed: internal error");
  }
  // This body was not replaced, so a proper answer shows that the program still serves after four
  // failures.
  EXPECT_EQ(f.call("get_recording_state", "dashboard"), Answer(Json(false)));
}

// One call and the whole answer it must give. The payload is either JSON or raw bytes, and both go
// through the same comparison.
struct ExtractionCase {
  const char* command;
  const char* window;
  framework::Payload payload;
  std::string expected;  // the error text, or "ok:<json>" for a success
};

// The cases also fix the order of the checks. From "main", provider_key_clear without its argument
// answers with the missing key, while auth_get_token, which takes none, answers that it is
// dashboard-only. So the arguments are read before the window is checked.
TEST(CommandSurface, ArgumentExtractionTexts) {
  CoreFixture f;
  const auto bytes = framework::Bytes{1, 2, 3};
  // Where a case expects this text, the call got past its arguments and its window check and
  // reached the body. That is how history_get shows that an absent limit and a null one are both
  // accepted.
  const std::string na(kNoBody);  // a body of another subsystem: src/wiring/ sets it
  // The width cases show two different limits. 2147483648 fits u32, so it is read as an argument
  // and refused later as out of range, being one more than a signed 32-bit integer holds. -5 does
  // not fit u32 and is refused while the arguments are read, although the same -5 is a valid x.
  const ExtractionCase cases[] = {
      {"auth_changed", "dashboard", Json::object(),
       "invalid args `authenticated` for command `auth_changed`: command auth_changed missing required key authenticated"},
      {"auth_changed", "main", Json::object(),  // extraction comes before the window check
       "invalid args `authenticated` for command `auth_changed`: command auth_changed missing required key authenticated"},
      {"auth_changed", "dashboard", Json{{"authenticated", "true"}},
       "invalid args `authenticated` for command `auth_changed`: invalid type: string \"true\", expected a boolean"},
      {"auth_changed", "dashboard", bytes,
       "invalid args `authenticated` for command `auth_changed`: command auth_changed expected a value for key "
       "authenticated but the IPC call used a bytes payload"},
      {"set_pill_frame", "main", Json{{"width", 300}, {"height", 80}, {"x", -5}, {"y", 0}}, "ok:null"},
      {"set_pill_frame", "main", Json{{"width", 2147483648LL}, {"height", 80}, {"x", 0}, {"y", 0}},
       "width out of range"},
      {"set_pill_frame", "main", Json{{"width", 80}, {"height", 2147483648LL}, {"x", 0}, {"y", 0}},
       "height out of range"},
      {"set_pill_frame", "main", Json{{"width", -5}, {"height", 80}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `set_pill_frame`: invalid value: integer `-5`, expected u32"},
      {"set_pill_frame", "main", Json{{"width", 4.5}, {"height", 80}, {"x", 0}, {"y", 0}},
       "invalid args `width` for command `set_pill_frame`: invalid type: floating point `4.5`, expected u32"},
      {"set_pill_frame", "main", Json{{"width", 1}, {"height", 1}, {"x", 0}},
       "invalid args `y` for command `set_pill_frame`: command set_pill_frame missing required key y"},
      {"set_pill_frame", "dashboard", Json{{"width", 1}, {"height", 1}, {"x", 0}, {"y", 0}}, "set_pill_frame is pill-only"},
      {"history_get", "dashboard", Json::object(), na},
      {"history_get", "dashboard", Json{{"limit", nullptr}, {"offset", nullptr}}, na},
      {"history_get", "dashboard", Json{{"limit", "5"}},
       "invalid args `limit` for command `history_get`: invalid type: string \"5\", expected i64"},
      {"history_get", "dashboard", bytes,
       "invalid args `limit` for command `history_get`: command history_get expected a value for key limit but the "
       "IPC call used a bytes payload"},
      {"history_daily_totals", "dashboard", Json{{"days", 1.5}},
       "invalid args `days` for command `history_daily_totals`: invalid type: floating point `1.5`, expected i64"},
      {"delete_local_model", "dashboard", Json{{"model_id", "base.en"}},
       "invalid args `modelId` for command `delete_local_model`: command delete_local_model missing required key modelId"},
      {"set_pill_dismiss_armed", "main", Json{{"armed", true}, {"extra", 1}}, "ok:null"},
      {"set_pill_dismiss_armed", "main", Json::array({true}),
       "invalid args `armed` for command `set_pill_dismiss_armed`: command set_pill_dismiss_armed missing required key armed"},
      {"get_config", "main", bytes, na},  // a command without arguments never reads the payload
      {"pill_ready", "dashboard", Json::object(), "pill_ready is pill-only"},
      {"pill_ready", "main", Json::object(), "ok:null"},
      {"updater_install", "main", Json::object(), "updater_install is not allowed from window main"},
      // The table itself keeps the secrets from other windows, whatever the body does.
      {"auth_get_token", "main", Json::object(), "auth_get_token is dashboard-only"},
      {"provider_key_set", "harness", Json{{"provider", "openai"}, {"key", "k"}}, "provider_key_set is dashboard-only"},
      {"provider_key_clear", "main", Json::object(),
       "invalid args `provider` for command `provider_key_clear`: command provider_key_clear missing required key "
       "provider"},
      {"auth_get_token", "dashboard", Json::object(), na},
      {"updater_install", "dashboard", Json::object(), "ok:null"},
      {"set_pill_hit_regions", "main", Json{{"regions", Json::array({Json::array({1, 2, 3})})}},
       "invalid args `regions` for command `set_pill_hit_regions`: invalid length 3, expected struct HitRect with 4 "
       "elements"},
      {"set_pill_hit_regions", "main", Json{{"regions", Json::array({Json{{"x", 1}, {"y", 2}, {"width", 3}}})}},
       "invalid args `regions` for command `set_pill_hit_regions`: missing field `height`"},
      {"set_pill_hit_regions", "main", Json{{"regions", "none"}},
       "invalid args `regions` for command `set_pill_hit_regions`: invalid type: string \"none\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto answer = f.call(c.command, c.window, c.payload);
    // The "ok:" prefix keeps a success apart from an error with the same text, so one string
    // comparison covers both outcomes.
    std::string got = answer ? "ok:" + json::dump(*answer) : answer.error();
    EXPECT_EQ(got, c.expected) << c.command << " from " << c.window;
  }
}

// The ignored call still answers null, as a success would, so the test looks for what must not
// happen: no change of the gate, no event and no further refresh.
TEST(CommandSurface, AuthChangedFromAnotherWindowIsIgnoredWithAWarning) {
  CoreFixture f;
  log::ScopedLogCapture logs;
  // Setup starts one refresh of its own on the runtime; let it land before counting.
  for (int i = 0; i < 500 && f.fakes.account->log.count("tier_refresh") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto before = f.fakes.account->log.count("tier_refresh");
  ASSERT_EQ(before, 1u);
  EXPECT_EQ(*f.call("auth_changed", "main", Json{{"authenticated", true}}), Json(nullptr));
  EXPECT_TRUE(logs.contains("auth_changed ignored from non-dashboard window 'main'", log::Level::Warn));
  // Reads the last record, so nothing may be logged between the warning and this line.
  EXPECT_EQ(logs.records().back().target, "vozozivorize_dod::auth_gate");
  EXPECT_FALSE(f.app->state<AuthGateState>()->authenticated.load());
  auto names = f.event_names();
  EXPECT_TRUE(std::find(names.begin(), names.end(), "auth:changed") == names.end());
  EXPECT_EQ(f.fakes.account->log.count("tier_refresh"), before);
}

using fakes::valid_args;

TEST(CommandSurface, TaskCommandsAnswerFromAWorker) {
  CoreFixture f;
  // Two calls in flight, each answered by its own task.
  auto a = f.call("stop_recording", "main");
  auto b = f.call("stop_recording", "dashboard");
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(*a, Json(""));  // no session recording: nothing to commit
  EXPECT_EQ(*b, Json(""));
}

// The history commands run off the event loop, yet one after another in the order called: a
// "history_clear" sent together with a "history_get" is answered first, and the get sees it.
TEST(CommandSurface, HistoryCommandsKeepTheOrderOfTheirCalls) {
  // State shared by the replaced bodies, which may run on different threads; `mutex` guards all of
  // it. `rows` starts at 3 so that a read before the clear differs from one after it, and
  // `most_running` keeps the highest number of bodies seen running at once.
  struct Store {
    std::mutex mutex;
    int rows = 3;
    int running = 0;
    int most_running = 0;
    std::vector<std::string> ran;
  };
  auto store = std::make_shared<Store>();
  // Each body takes a little while, as a database that waits for its file does.
  auto body = [store](std::string name, bool clears) {
    return [store, name, clears](const commands::CommandContext&) -> commands::CommandResult {
      {
        // The lock ends before the sleep. Held any longer, it would keep a second body out by
        // itself, and `most_running` would stay at 1 even if the program ran the commands side by
        // side.
        std::lock_guard lock(store->mutex);
        store->most_running = std::max(store->most_running, ++store->running);
        // Noted at the start of the body, so `ran` is the order in which the bodies began, not the
        // one in which they ended.
        store->ran.push_back(name);
      }
      // The clear is the slow one on purpose. If the next read ran beside it, that read would be
      // done after 3 ms, long before the rows go to 0 at 20 ms, and would answer 3 instead of 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(clears ? 20 : 3));
      std::lock_guard lock(store->mutex);
      --store->running;
      if (clears) {
        store->rows = 0;
        return Json(nullptr);
      }
      // Read after the sleep and under the lock taken again above, so the answer is the row count
      // at the end of the body.
      return Json(store->rows);
    };
  };
  auto bodies = std::make_shared<commands::CommandBodies>(commands::default_command_bodies());
  bodies->history_clear = body("history_clear", true);
  bodies->history_stats = body("history_stats", false);
  // history_get and history_daily_totals take arguments that the common body has no use for, so
  // each gets a small wrapper that drops them.
  auto get = body("history_get", false);
  bodies->history_get = [get](const commands::CommandContext& c, std::optional<std::int64_t>,
                              std::optional<std::int64_t>) { return get(c); };
  auto daily = body("history_daily_totals", false);
  bodies->history_daily_totals = [daily](const commands::CommandContext& c, std::int64_t) { return daily(c); };
  CoreFixture f(true, {}, bodies);

  const std::vector<std::string> calls = {"history_get",   "history_clear",        "history_get",
                                          "history_stats", "history_daily_totals", "history_get"};
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> answers;  // "name=answer", in the order they came back
  for (const auto& name : calls) {
    // Calls `invoke` directly because the fixture's `call` waits for each answer; here all six
    // must be sent before the first is awaited, or their order would prove nothing.
    f.app->invoke(framework::Invocation{name, fakes::valid_args(name), "dashboard",
                                        framework::Responder([&, name](Answer a) {
                                          // Answers may arrive on another thread, so the list is
                                          // changed only under the lock that the wait below uses.
                                          std::lock_guard lock(mutex);
                                          answers.push_back(name + "=" + (a ? json::dump(*a) : a.error()));
                                          answered.notify_all();
                                        })});
  }
  std::unique_lock lock(mutex);
  // The predicate is checked before waiting, so answers that came in while the calls were still
  // being sent are not missed. The ten seconds only bound a run that has gone wrong.
  ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(10), [&] { return answers.size() == calls.size(); }));
  // The first read still sees the 3 rows, the clear answers null, and each read sent after it sees
  // 0.
  EXPECT_EQ(answers, (std::vector<std::string>{"history_get=3", "history_clear=null", "history_get=0",
                                               "history_stats=0", "history_daily_totals=0", "history_get=0"}));
  std::lock_guard store_lock(store->mutex);
  EXPECT_EQ(store->ran, calls);
  // One at most means that no two bodies overlapped, which the order of the answers alone would
  // not prove.
  EXPECT_EQ(store->most_running, 1);
}

}  // namespace
}  // namespace duz::core::testing
