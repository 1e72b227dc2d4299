// Whether the pages composite: only with a render node this user may open, unless Mesa is
// told to render in software; WebKit's own forcing variable wins over both.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/gtk/page_painting.hpp"

namespace duz::framework::gtk {
namespace {

struct DriFolder {
  std::filesystem::path path;
  explicit DriFolder(const std::vector<std::string>& nodes) {
    char templ[] = "/tmp/duz-dri-XXXXXX";
    path = ::mkdtemp(templ);
    for (const auto& n : nodes) std::ofstream(path / n) << "";
  }
  ~DriFolder() { std::filesystem::remove_all(path); }
};

struct Case {
  const char* name;
  std::vector<std::string> nodes;
  std::map<std::string, std::string> env;
  bool composite;
};

TEST(PagePainting, CompositesOnlyWithAGraphicsProcessor) {
  const std::vector<Case> cases = {
      {"no device at all (a virtual machine, Xvfb)", {}, {}, false},
      {"a display-only card without a render node", {"card0"}, {}, false},
      {"a render node", {"card0", "renderD128"}, {}, true},
      {"software rendering asked of Mesa", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, false},
      {"software rendering asked in words", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, false},
      {"software rendering turned off", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true},
      {"compositing forced without a device", {}, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, true},
      {"compositing forced off is no forcing", {}, {{"WEBKIT_FORCE_COMPOSITING_MODE", "0"}}, false},
      {"forcing beats software rendering", {"renderD128"},
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
  };
  for (const auto& c : cases) {
    DriFolder dri(c.nodes);
    auto env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(composite_pages(dri.path, env), c.composite) << c.name;
  }
  auto none = [](const char*) -> const char* { return nullptr; };
  EXPECT_FALSE(composite_pages("/nonexistent/dri", none)) << "a missing folder is no device";
}

TEST(PagePainting, ARenderNodeThisUserMayNotOpenIsNoDevice) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may open any node";
  DriFolder dri({"renderD128"});
  ::chmod((dri.path / "renderD128").c_str(), 0);
  EXPECT_FALSE(composite_pages(dri.path, [](const char*) -> const char* { return nullptr; }));
}

}  // namespace
}  // namespace duz::framework::gtk
