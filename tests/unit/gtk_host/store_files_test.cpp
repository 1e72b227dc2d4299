// Key-value store files of the desktop host: JSON objects in the application folder, written
// whole through a temporary file, read again on request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace duz::framework::gtk
