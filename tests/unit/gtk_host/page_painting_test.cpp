// Whether the pages render in software: without a render node this user may open, or when Mesa
// is told so; and whether opaque pages then keep compositing (only when WebKit is told to).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/page_painting.hpp"

namespace duz::framework::gtk {
namespace {

// Each test feeds the painting decisions made-up surroundings and compares the answers. A
// temporary folder stands in for the device folder, holding empty files under the node names a
// case lists, and a map stands in for the process environment, so neither the machine's own
// graphics nodes nor its variables decide a result. The folder lives as long as its object, so a
// case must ask its question while that object is in scope.
struct DriFolder {
  std::filesystem::path path;
  explicit DriFolder(const std::vector<std::string>& nodes) {
    // mkdtemp writes the unique name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char templ[] = "/tmp/duz-dri-XXXXXX";
    path = ::mkdtemp(templ);
    for (const auto& n : nodes) std::ofstream(path / n) << "";
  }
  ~DriFolder() { std::filesystem::remove_all(path); }
};

using Env = std::map<std::string, std::string>;

// The returned function keeps a reference to the map, not a copy. A temporary map, as in
// lookup({}), therefore serves only until the end of the full expression that made it.
EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    // An unset name gives null while a variable set to nothing gives "", and the case with an
    // empty painting choice depends on that difference.
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

TEST(PagePainting, SoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
  struct Case {
    const char* name;
    std::vector<std::string> nodes;
    Env env;
    bool software;
  };
  const std::vector<Case> cases = {
      {"no device at all (a virtual machine, Xvfb)", {}, {}, true},
      {"a display-only card without a render node", {"card0"}, {}, true},
      {"a render node", {"card0", "renderD128"}, {}, false},
      {"software asked of Mesa", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"software asked in words", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true},
      {"software turned off", {"renderD128"}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
  };
  for (const auto& c : cases) {
    DriFolder dri(c.nodes);
    EXPECT_EQ(software_rendering(dri.path, lookup(c.env)), c.software) << c.name;
  }
  EXPECT_TRUE(software_rendering("/nonexistent/dri", lookup({}))) << "a missing folder is no device";
  if (::geteuid() != 0) {  // root may open any node
    DriFolder dri({"renderD128"});
    ::chmod((dri.path / "renderD128").c_str(), 0);
    // Mode 0 does not hinder the cleanup, since removing a file needs write permission on its
    // folder, not on the file.
    EXPECT_TRUE(software_rendering(dri.path, lookup({}))) << "a node this user may not open";
  }
}

TEST(PagePainting, OpaquePagesLeaveCompositingOnlyInSoftwareUnlessWebKitIsToldOtherwise) {
  EXPECT_TRUE(composite_opaque_pages(false, lookup({})));
  EXPECT_FALSE(composite_opaque_pages(true, lookup({})));
  EXPECT_TRUE(composite_opaque_pages(true, lookup({{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}})));
  // Setting the variable is not enough: "1" keeps compositing in software, "0" does not.
  EXPECT_FALSE(composite_opaque_pages(true, lookup({{"WEBKIT_FORCE_COMPOSITING_MODE", "0"}})));
}

TEST(PagePainting, InSoftwareMesaDrawsOnTheCallingThreadAndSkiaPaintsWithItsOwnRasteriser) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    bool software;
    Env env;
    Vars chosen;
  };
  const std::vector<Case> cases = {
      {"a graphics processor: nothing is chosen", false, {}, {}},
      {"software", true, {}, {{"LP_NUM_THREADS", "0"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}},
      {"the user's own rasteriser threads stay", true, {{"LP_NUM_THREADS", "4"}},
       {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}},
      {"the user's own painting choice stays, even an empty one", true, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", ""}},
       {{"LP_NUM_THREADS", "0"}}},
      {"both the user's", true, {{"LP_NUM_THREADS", "2"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, {}},
  };
  for (const auto& c : cases) {
    Vars got;
    for (const auto& v : software_painting_variables(c.software, lookup(c.env))) got.emplace_back(v.name, v.value);
    // Vector equality also checks order and count, so with both variables chosen LP_NUM_THREADS
    // must come first.
    EXPECT_EQ(got, c.chosen) << c.name;
  }
}

}  // namespace
}  // namespace duz::framework::gtk
