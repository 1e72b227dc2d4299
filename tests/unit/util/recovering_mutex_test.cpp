/*
 * Tests a mutex that notes when a holder failed with an exception, yet still lets later users in.
 * Each test that needs a poisoned mutex calls a helper which fails on another thread, then checks
 * what the different ways of locking return and log.
 */
#include "util/recovering_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
struct Record {
  int count = 0;
};

// The exception unwinds through the guard, which poisons the mutex. It is caught inside the thread
// because an escaping exception would end the program, and join makes sure the damage is done on
// return.
void poison(duz::RecoveringMutex<Record>& m) {
  std::thread t([&] {
    try {
      auto guard = m.lock("t", "");
      guard->count = 41;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  });
  t.join();
}
}  // namespace

TEST(RecoveringMutex, CleanLockLogsNothing) {
  duz::log::ScopedLogCapture capture;
  duz::RecoveringMutex<Record> m("AppState");
  m.lock("vozozivorize_dod", "stop commit")->count = 1;
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_TRUE(capture.records().empty());
}

TEST(RecoveringMutex, PoisonFromAnotherThreadIsReportedAtEveryNamedSite) {
  duz::RecoveringMutex<Record> m("AppState");
  poison(m);
  ASSERT_TRUE(m.is_poisoned());

  duz::log::ScopedLogCapture capture;
  {
    auto g = m.lock("vozozivorize_dod", "stop commit");
    EXPECT_TRUE(g.was_poisoned());
    EXPECT_EQ(g->count, 41);  // the value written before the failure is kept
    g->count = 42;
  }
  // Recovering does not clear the poison, so this second site reports it too.
  m.lock("vozozivorize_dod::hotkey", "get_recording_state");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "AppState (stop commit): mutex poisoned, recovering");
  EXPECT_EQ(records[0].level, duz::log::Level::Error);
  EXPECT_EQ(records[0].target, "vozozivorize_dod");
  EXPECT_EQ(records[1].target, "vozozivorize_dod::hotkey");
  EXPECT_EQ(m.lock_quiet()->count, 42);
}

TEST(RecoveringMutex, SiteLessNameAndUnnamedAccesses) {
  duz::RecoveringMutex<Record> m("HitRegions");
  poison(m);
  duz::log::ScopedLogCapture capture;
  // With an empty site the message drops the brackets.
  m.lock("vozozivorize_dod::pill_hit_test", "");
  EXPECT_TRUE(capture.contains("HitRegions: mutex poisoned, recovering"));
  capture.clear();
  // While poisoned, this form hands out no guard, and neither it nor lock_quiet logs.
  EXPECT_FALSE(m.lock_unpoisoned().has_value());  // an access that skips its work
  EXPECT_TRUE(m.lock_quiet().was_poisoned());
  EXPECT_TRUE(capture.records().empty());
}

TEST(RecoveringMutex, ManyThreadsKeepCountingAfterPoison) {
  duz::RecoveringMutex<Record> m("counter");
  poison(m);
  // Clears the 41 left by poison, so the total is exactly 8 times 1000.
  m.lock_quiet()->count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) m.lock_quiet()->count++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.lock_quiet()->count, 8000);
}
