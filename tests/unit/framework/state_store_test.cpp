#include <gtest/gtest.h>

#include "framework/state_store.hpp"

namespace duz::framework {
namespace {

struct Counter {
  int value = 0;
};
struct Other {};

TEST(StateStore, RegistersOnceAndFindsByType) {
  StateStore store;
  EXPECT_EQ(store.try_get<Counter>(), nullptr);  // absent is an answer, not a failure
  EXPECT_TRUE(store.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(store.manage(std::make_shared<Counter>(Counter{2})));  // the first value stays
  EXPECT_EQ(store.get<Counter>()->value, 1);
  EXPECT_FALSE(store.contains<Other>());
  // The same object every time: state is shared, not copied.
  store.get<Counter>()->value = 7;
  EXPECT_EQ(store.try_get<Counter>()->value, 7);
}

TEST(StateStore, MovedStoreKeepsItsValues) {
  StateStore store;
  store.manage(std::make_shared<Counter>(Counter{3}));
  StateStore moved = std::move(store);
  EXPECT_EQ(moved.get<Counter>()->value, 3);
}

TEST(StateStoreDeathTest, AskingForAnUnregisteredTypeIsFatal) {
  StateStore store;
  EXPECT_DEATH((void)store.get<Other>(), "managed state `duz::framework::\\(anonymous namespace\\)::Other` was asked for");
}

}  // namespace
}  // namespace duz::framework
