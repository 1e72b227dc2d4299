/*
 * Runs plan refreshes against a fake managed service and a fake host, then checks the cached plan,
 * the gate, the events, the log and the requests sent. Many tests seed an old plan first, so that
 * a kept, a removed and a rewritten cache can be told apart. A refresh blocks its caller until it
 * is done, so the tests about timing run it on a second thread while the test thread moves a fake
 * clock or starts a newer refresh.
 */
#include "account/plan.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_account_host.hpp"
#include "fakes/peers/managed_service.hpp"
#include "settings/paths.hpp"
#include "util/log.hpp"

namespace duz::account {
namespace {

using fakes::Reply;
using testing::FakeAccountHost;

// Resets the open stores first, so the plan is read from the file and not from a store still in
// memory. Gives nothing when the key is absent. The opened store is used unchecked, so
// host.store_error must be unset.
std::optional<json::Json> cached_plan(FakeAccountHost& host) {
  settings::reset_stores_for_tests();
  return (*host.open_store("plan.json"))->get("plan");
}

// The values cannot be mistaken for a fresh answer: no reply in these tests has the tier "old",
// and 5 is far below a real time in milliseconds.
void seed_plan(FakeAccountHost& host) {
  write_plan_cache(host, PlanCache{"old", "active", 5});
}

struct Row {
  const char* name;
  Reply reply;
  log::Level level;
  const char* log;
  // Kept means the seeded values unchanged, Removed means no plan key, and Written means a new
  // record in their place.
  enum Cache { Kept, Removed, Written } cache;
  // Stands for the whole sign-out: the gate closed, the pill hidden once and a single auth:changed
  // event.
  bool gate_closed;
};

TEST(TierRefresh, FailureTable) {
  // Only 401 and 403 drop the cache and close the gate. Other statuses, malformed bodies and a
  // lost connection say nothing reliable about the plan, so the old one stays. A well-formed
  // answer without a subscription is a verified "none" and is written. In the array form the outer
  // element is the subscription, and the inner ones are tier and status in that order.
  const std::vector<Row> rows = {
      {"401", Reply::json(401, "{}"), log::Level::Info, "tier refresh: token rejected (401 Unauthorized); dropping cached tier",
       Row::Removed, true},
      {"403", Reply::json(403, "{}"), log::Level::Info, "tier refresh: token rejected (403 Forbidden); dropping cached tier",
       Row::Removed, true},
      {"402", Reply::json(402, "{}"), log::Level::Warn, "tier refresh: unexpected status 402 Payment Required", Row::Kept,
       false},
      {"404", Reply::json(404, "{}"), log::Level::Warn, "tier refresh: unexpected status 404 Not Found", Row::Kept, false},
      {"500", Reply::json(500, "{}"), log::Level::Warn, "tier refresh: unexpected status 500 Internal Server Error",
       Row::Kept, false},
      {"599", Reply::json(599, "{}"), log::Level::Warn, "tier refresh: unexpected status 599 <unknown status code>",
       Row::Kept, false},
      {"not JSON", Reply::text(200, "<html>"), log::Level::Warn, "tier refresh: malformed /api/v1/me response: ",
       Row::Kept, false},
      {"JSON null", Reply::json(200, "null"), log::Level::Warn, "expected struct MeResponse", Row::Kept, false},
      {"repeated subscription", Reply::json(200, R"({"subscription":null,"subscription":null})"), log::Level::Warn,
       "duplicate field `subscription`", Row::Kept, false},
      {"bad subscription", Reply::json(200, R"({"subscription":"pro"})"), log::Level::Warn,
       "expected struct MeSubscription", Row::Kept, false},
      {"empty array", Reply::json(200, "[]"), log::Level::Warn, "expected struct MeResponse with 1 element", Row::Kept,
       false},
      {"body cut short", Reply::cut_short(200, R"({"subscri)", 400), log::Level::Warn,
       "tier refresh: malformed /api/v1/me response: ", Row::Kept, false},
      {"dropped", Reply::dropped(), log::Level::Info, "tier refresh: network unavailable (", Row::Kept, false},
      {"empty object", Reply::json(200, "{}"), log::Level::Info, "tier refresh: verified tier=none status=none",
       Row::Written, false},
      {"null subscription", Reply::json(200, R"({"subscription":null})"), log::Level::Info,
       "tier refresh: verified tier=none status=none", Row::Written, false},
      {"tier only, extra key", Reply::json(200, R"({"user":{"id":1},"subscription":{"tier":"pro"}})"), log::Level::Info,
       "tier refresh: verified tier=\"pro\" status=none", Row::Written, false},
      {"array form", Reply::json(200, R"([["ultra","active"]])"), log::Level::Info,
       "tier refresh: verified tier=\"ultra\" status=\"active\"", Row::Written, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new service and host for each row, so the request, event and hide counts below start from
    // zero.
    fakes::FakeManagedService service;
    service.set_me(row.reply);
    FakeAccountHost host;
    seed_plan(host);
    log::ScopedLogCapture logs;
    PlanRefresher refresher(service.base_url());
    refresher.tier_refresh(host);

    EXPECT_TRUE(logs.contains(row.log, row.level)) << row.log;
    auto plan = cached_plan(host);
    switch (row.cache) {
      case Row::Kept: EXPECT_EQ(plan, (json::Json{{"tier", "old"}, {"status", "active"}, {"verified_at", 5}})); break;
      case Row::Removed: EXPECT_FALSE(plan); break;
      case Row::Written:
        ASSERT_TRUE(plan);
        // All three keys are present even when the answer had no tier or status.
        EXPECT_EQ(plan->size(), 3u);
        // Shows that the time is current and in milliseconds: a value in seconds would be near 1.7
        // billion and fail here.
        EXPECT_GT((*plan)["verified_at"].get<std::int64_t>(), 1'600'000'000'000);
        break;
    }
    EXPECT_EQ(host.gate().authenticated.load(), !row.gate_closed);
    EXPECT_EQ(host.hidden.load(), row.gate_closed ? 1 : 0);
    EXPECT_EQ(host.event_names(), row.gate_closed ? std::vector<std::string>{"auth:changed"} : std::vector<std::string>{});
    auto requests = service.requests_to(fakes::kManagedMePath);
    // Exactly one request also shows that a failure such as 500 or a dropped connection is not
    // retried.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  }
}

TEST(TierRefresh, WrittenValuesAndEveryKeyOfTheFile) {
  fakes::FakeManagedService service;
  service.set_me(Reply::json(200, R"({"subscription":{"tier":"pro","status":"trialing","x":1}})"));
  FakeAccountHost host;
  auto clock = std::make_shared<FakeClock>();
  // A default WallTime is the epoch, so this is the number expected in the file. The trailing 123
  // would be lost if the time were rounded to seconds.
  clock->set_wall(WallTime{} + std::chrono::milliseconds(1'700'000'000'123));
  host.use_clock(clock);
  PlanRefresher(service.base_url()).tier_refresh(host);
  auto text = settings::read_whole_file(host.file("plan.json"));
  ASSERT_TRUE(text);
  auto file = json::parse(*text);
  ASSERT_TRUE(file);
  // Compares the whole file, so the extra key "x" of the answer would show up if it were copied
  // through.
  EXPECT_EQ(*file, (json::Json{{"plan", {{"tier", "pro"}, {"status", "trialing"}, {"verified_at", 1'700'000'000'123}}}}));
}

TEST(TierRefresh, NoTokenRemovesTheKeyWithoutARequest) {
  fakes::FakeManagedService service;
  FakeAccountHost host;
  seed_plan(host);
  // An empty optional is a successful read that found no token, unlike the error in the next test.
  host.set_token(std::optional<std::string>{});
  PlanRefresher(service.base_url()).tier_refresh(host);
  EXPECT_FALSE(cached_plan(host));
  // Only the plan key goes; the store file itself stays.
  EXPECT_TRUE(std::filesystem::exists(host.file("plan.json")));
  EXPECT_EQ(service.peer().request_count(), 0u);
}

TEST(TierRefresh, KeyringFailureKeepsEverything) {
  fakes::FakeManagedService service;
  FakeAccountHost host;
  seed_plan(host);
  // A failed read does not prove that the user is signed out, so the cached plan must survive, and
  // without a token there is nothing to ask the service with.
  host.set_token(tl::unexpected(std::string("locked")));
  log::ScopedLogCapture logs;
  PlanRefresher(service.base_url()).tier_refresh(host);
  EXPECT_TRUE(logs.contains("tier refresh: keyring read failed: locked", log::Level::Warn));
  EXPECT_TRUE(cached_plan(host));
  EXPECT_EQ(service.peer().request_count(), 0u);
}

TEST(TierRefresh, UnauthorizedWhileTheGateIsClosedOnlyDropsTheCache) {
  fakes::FakeManagedService service;
  service.set_me(Reply::json(401, "{}"));
  FakeAccountHost host;
  seed_plan(host);
  // With the gate already closed the rejection changes no sign-in state, so there is nothing to
  // hide or announce; the cached plan is still dropped.
  host.gate().authenticated = false;
  PlanRefresher(service.base_url()).tier_refresh(host);
  EXPECT_FALSE(cached_plan(host));
  EXPECT_EQ(host.hidden.load(), 0);
  EXPECT_TRUE(host.emitted().empty());
}

// The 5 s bound on the fake clock: a head still missing then is a network failure, a body
// still arriving then (head and part of the body sent, the rest never) a malformed answer.
TEST(TierRefresh, LateHeadAndLateBodyOnTheFakeClock) {
  struct Row {
    const char* name;
    Reply reply;
    log::Level level;
    const char* log;
    const char* not_log;
  };
  const std::vector<Row> rows = {
      {"late head", Reply::silent(), log::Level::Info, "tier refresh: network unavailable (Timeout was reached",
       "malformed"},
      {"late body", Reply::stalled(200, R"({"subscription":)", 200), log::Level::Warn,
       "tier refresh: malformed /api/v1/me response: Timeout was reached", "network unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fakes::FakeManagedService service;
    service.set_me(row.reply);
    FakeAccountHost host;
    seed_plan(host);
    auto clock = std::make_shared<FakeClock>();
    host.use_clock(clock);
    log::ScopedLogCapture logs;
    // The refresh blocks until the reply or the bound, so it needs its own thread while this one
    // moves the clock. It uses the service, host and clock of this round and must be joined before
    // they go.
    std::thread run([&] { PlanRefresher(service.base_url()).tier_refresh(host); });
    ASSERT_TRUE(service.peer().wait_for_requests(1));
    // A real pause only lets the client read what was sent before the bound passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stops 100 ms short of the bound. Nothing may be logged yet, which shows the limit is not
    // shorter than 4.9 s; the next advance makes exactly 5 s and must end the run.
    clock->advance(std::chrono::milliseconds(4900));
    // Gives the client real time to act on the new clock value, so that a bound that fires too
    // early would be seen by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(logs.contains("tier refresh:"));
    clock->advance(std::chrono::milliseconds(100));
    run.join();
    EXPECT_TRUE(logs.contains(row.log, row.level)) << row.log;
    // Both rows end in the same timeout, so only the wording tells whether it struck before the
    // head or during the body.
    EXPECT_FALSE(logs.contains(row.not_log));
    EXPECT_EQ((*cached_plan(host))["tier"], "old");
    service.peer().stop();
  }
}

TEST(TierRefresh, AClockBeforeTheEpochStoresZero) {
  // A day before the epoch would be -86,400,000 ms; it is held at 0, while times after the epoch
  // pass through unchanged.
  EXPECT_EQ(verified_at_millis(WallTime{} - std::chrono::hours(24)), 0);
  EXPECT_EQ(verified_at_millis(WallTime{} + std::chrono::milliseconds(42)), 42);
  fakes::FakeManagedService service;
  FakeAccountHost host;
  auto clock = std::make_shared<FakeClock>();
  clock->set_wall(WallTime{} - std::chrono::hours(1));
  host.use_clock(clock);
  PlanRefresher(service.base_url()).tier_refresh(host);
  // No plan was seeded, so the record found here was written by this run.
  EXPECT_EQ((*cached_plan(host))["verified_at"], 0);
}

// The fault mended: an old token's slow answer must not act after a newer sign-in's refresh.
TEST(TierRefresh, OnlyTheNewestRunActs) {
  // The late answer does harm in two ways if it is acted on: 401 would close the gate and drop the
  // new plan, and 200 would overwrite "ultra" with "basic".
  for (int late_status : {401, 200}) {
    SCOPED_TRACE(late_status);
    fakes::FakeManagedService service;
    service.peer().set_responder("GET", fakes::kManagedMePath, [late_status](const fakes::RecordedRequest& r) {
      // Replies by token, so each run gets its own answer whatever the order of arrival.
      if (r.header("Authorization") == "Bearer old") {
        Reply late = Reply::json(late_status, R"({"subscription":{"tier":"basic","status":"old"}})");
        // Long enough for the newer refresh to finish while the old one is still waiting.
        late.delay = std::chrono::milliseconds(600);
        return std::optional<Reply>(late);
      }
      return std::optional<Reply>(Reply::json(200, R"({"subscription":{"tier":"ultra","status":"new"}})"));
    });
    FakeAccountHost host;
    PlanRefresher refresher(service.base_url());
    host.set_token(std::optional<std::string>("old"));
    std::thread old_run([&] { refresher.tier_refresh(host); });
    // The old run must have read its token and sent its request before the token changes;
    // otherwise both runs could send "new" and the late answer would never be tested.
    ASSERT_TRUE(service.peer().wait_for_requests(1));
    host.set_token(std::optional<std::string>("new"));
    // Goes through the same refresher as the old run and completes on this thread, so the old
    // answer arrives after the newer one has been stored.
    refresher.tier_refresh(host);
    old_run.join();
    EXPECT_TRUE(host.gate().authenticated.load());
    EXPECT_TRUE(host.emitted().empty());
    EXPECT_EQ((*cached_plan(host))["tier"], "ultra");
  }
}

TEST(PlanCacheFile, StoreFailures) {
  {
    SCOPED_TRACE("the store cannot be opened: nothing, silently");
    FakeAccountHost host;
    host.store_error = "no folder";
    log::ScopedLogCapture logs;
    write_plan_cache(host, PlanCache{"pro", std::nullopt, 1});
    EXPECT_FALSE(logs.contains("plan cache"));
  }
  {
    SCOPED_TRACE("the file cannot be saved: a warning, the value in memory");
    FakeAccountHost host;
    // A folder in the place of the file makes the save fail.
    std::filesystem::create_directories(host.file("plan.json"));
    log::ScopedLogCapture logs;
    write_plan_cache(host, PlanCache{"pro", std::nullopt, 1});
    EXPECT_TRUE(logs.contains("plan cache save failed: ", log::Level::Warn));
    // Opens the store without a reset, unlike cached_plan, because the value never reached the
    // disk and a fresh read would not find it. The missing status is stored as null, not left out.
    EXPECT_EQ((*host.open_store("plan.json"))->get("plan"),
              (json::Json{{"tier", "pro"}, {"status", nullptr}, {"verified_at", 1}}));
  }
}

TEST(TierRefresh, AnAddressInTheClearIsRefused) {
  FakeAccountHost host;
  log::ScopedLogCapture logs;
  // No service is needed: the refusal comes while the client is being built, before a request
  // could carry the token.
  PlanRefresher("http://example.com").tier_refresh(host);
  EXPECT_TRUE(logs.contains("tier refresh: client build failed: the managed service address must use https"));
}

}  // namespace
}  // namespace duz::account
