// A key transition delivered to an X11 hook by its raw events and by its grab is one
// transition; deliveries by one path are never merged, however close in time. Our own
// synthetic key is ours to every hook that sees it, not only to the first.
#include <gtest/gtest.h>

#include "desktop/keyboard_hooks.hpp"

namespace duz::desktop {
namespace {

struct Delivery {
  std::uint32_t keycode;
  bool down;
  std::uint64_t time;
  KeyPath path;
};

TEST(KeyDeliveries, TheOtherPathsDeliveryOfOneTransitionGetsItsVerdict) {
  constexpr auto R = KeyPath::Raw;
  constexpr auto G = KeyPath::Grab;
  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
    std::vector<bool> fresh;  // which deliveries are new transitions
  };
  const Case cases[] = {
      {"raw then grab", {{133, true, 10, R}, {133, true, 10, G}}, {true, false}},
      {"grab then raw", {{133, true, 10, G}, {133, true, 10, R}}, {true, false}},
      {"press, release, press in one millisecond by the grab",
       {{108, true, 10, G}, {108, false, 10, G}, {108, true, 10, G}, {108, false, 10, G}},
       {true, true, true, true}},
      {"the same, each also raw",
       {{133, true, 10, R}, {133, true, 10, G}, {133, false, 10, R}, {133, false, 10, G}, {133, true, 10, R},
        {133, true, 10, G}},
       {true, false, true, false, true, false}},
      {"a raw delivery matches once", {{133, true, 10, R}, {133, true, 10, G}, {133, true, 10, G}}, {true, false, true}},
      {"another key or time is another transition",
       {{133, true, 10, R}, {134, true, 10, G}, {133, true, 11, G}},
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyDeliveries deliveries;
    std::vector<bool> fresh;
    int n = 0;
    for (const auto& d : c.deliveries) {
      HookVerdict mine{n % 2 == 0, d.down};  // each transition's own verdict, to see which comes back
      auto earlier = deliveries.earlier(d.keycode, d.down, d.time, d.path);
      fresh.push_back(!earlier);
      if (earlier) {
        EXPECT_EQ(earlier->signal, d.down);
      } else {
        deliveries.note(d.keycode, d.down, d.time, d.path, mine);
      }
      ++n;
    }
    EXPECT_EQ(fresh, c.fresh);
  }
}

TEST(InjectedKeyLedger, EachHookSeesOurKeyAsOursOnce) {
  InjectedKeyLedger ledger;
  Instant t0{};
  ledger.record(52, true, t0);  // our Z, seen raw by the Ctrl+Win hook and grabbed by another
  EXPECT_TRUE(ledger.take(52, true, t0 + Millis(1), 0));
  EXPECT_FALSE(ledger.take(52, true, t0 + Millis(2), 0)) << "the same hook: once";
  EXPECT_TRUE(ledger.take(52, true, t0 + Millis(3), 2)) << "another hook still sees it as ours";
  EXPECT_FALSE(ledger.take(52, true, t0 + Millis(4), 2));
  ledger.record(52, true, t0 + Millis(10));  // a second synthetic press
  EXPECT_TRUE(ledger.take(52, true, t0 + Millis(11), 2));
  EXPECT_FALSE(ledger.take(52, true, t0 + Millis(600), 1)) << "expired for a hook that never saw it";
}

}  // namespace
}  // namespace duz::desktop
