// Key-value store files of the desktop host: JSON objects in the application folder, written
// whole through a temporary file, read again on request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_services.hpp"

namespace duz::framework::gtk {
namespace {

struct Folder {
  std::filesystem::path path;
  Folder() {
    char templ[] = "/tmp/duz-store-XXXXXX";
    path = ::mkdtemp(templ);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StoreFiles, SaveWritesTheWholeObjectAndReloadDropsUnsavedChanges) {
  Folder dir;
  auto stores = make_store_files((dir.path / "app").string());
  auto store = stores->store("config.json");
  ASSERT_TRUE(store);
  EXPECT_EQ(*stores->store("config.json"), *store);  // one object per file name
  (*store)->set("language", "pt");
  (*store)->set("warm_mic", false);
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read(dir.path / "app" / "config.json"), R"({"language":"pt","warm_mic":false})");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "app" / "config.json.tmp"));

  (*store)->set("language", "en");
  EXPECT_TRUE((*store)->remove("warm_mic"));
  EXPECT_FALSE((*store)->remove("warm_mic"));
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->get("language"), json::Json("pt"));
  EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"language", "warm_mic"}));
  EXPECT_FALSE((*store)->get("missing"));
}

TEST(StoreFiles, AFileThatIsNoObjectReadsEmptyAndNamesStayInTheFolder) {
  Folder dir;
  std::ofstream(dir.path / "plan.json") << "[1,2";
  auto stores = make_store_files(dir.path.string());
  auto plan = stores->store("plan.json");
  ASSERT_TRUE(plan);
  EXPECT_TRUE((*plan)->keys().empty());
  for (const char* bad : {"", "../x.json", "/etc/passwd", "a/../../b.json"}) {
    EXPECT_FALSE(stores->store(bad)) << bad;
  }
}

// Threads saving the same store at once (a settings write and a watcher, say) all succeed and
// leave a whole JSON object in the file, never the tail of a longer write behind a shorter one.
TEST(StoreFiles, ConcurrentSavesLeaveAWholeFile) {
  Folder dir;
  auto stores = make_store_files(dir.path.string());
  auto store = *stores->store("plan.json");
  std::atomic<int> failed{0};
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Lengths that differ a lot, so an interleaved write shows.
        store->set("v" + std::to_string(t), std::string(static_cast<std::size_t>((i * 37 + t * 11) % 400), 'x'));
        if (!store->save()) ++failed;
      }
    });
  }
  for (auto& s : savers) s.join();
  EXPECT_EQ(failed.load(), 0);
  auto saved = json::parse(read(dir.path / "plan.json"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_object());
  ASSERT_TRUE(store->save());
  EXPECT_EQ(*json::parse(read(dir.path / "plan.json")), json::parse(json::dump([&] {
                                                           json::Json all = json::Json::object();
                                                           for (const auto& k : store->keys()) all[k] = *store->get(k);
                                                           return all;
                                                         }()))
                                                           .value());
}

}  // namespace
}  // namespace duz::framework::gtk
