// The real program on the desktop host with a tray host on its session bus: the indicator it
// registers, the menu a panel reads (the eight entries, both groups' marks), a language
// chosen from the panel (saved and marked), the panel opening a submenu, and Exit; the icon
// registering whichever of the bus, the host and the program comes first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e_program.hpp"
#include "fake_tray_host.hpp"

namespace duz::e2e {
namespace {

using desktop::fakes::find_entry;
using desktop::fakes::HostMenuEntry;

std::vector<std::string> marked(const HostMenuEntry& group) {
  std::vector<std::string> out;
  for (const auto& e : group.children) {
    if (e.checked) out.push_back(e.label);
  }
  return out;
}

std::string config_text() {
  const char* home = std::getenv("XDG_CONFIG_HOME");
  std::ifstream in(std::filesystem::path(home ? home : "") / "app.velmora.duzivuroveri" / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TrayOnTheBus, APanelSeesTheMenuAndDrivesIt) {
  auto host = desktop::fakes::FakeTrayHost::start();
  ASSERT_TRUE(host) << host.error();
  Program program(test_folder("tray"), {{}, {{"DUZIVUROVERI_TEST_KEYRING", "memory"}}});
  ASSERT_TRUE((*host)->wait_item()) << program.stderr_text();
  EXPECT_EQ((*host)->item_property("Id").value_or(""), "app.velmora.duzivuroveri");
  EXPECT_EQ((*host)->item_property("Title").value_or(""), "DuzivurOveri");
  // The icon is a PNG the program wrote into its runtime folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto icon = std::filesystem::path(runtime ? runtime : "") / "app.velmora.duzivuroveri" / "tray-icon.png";
  EXPECT_TRUE(std::filesystem::exists(icon));
  auto icon_name = (*host)->item_property("IconName").value_or("");
  auto theme_path = (*host)->item_property("IconThemePath").value_or("");
  EXPECT_TRUE(icon_name == icon.string() || (theme_path == icon.parent_path().string() && icon_name == "tray-icon"))
      << icon_name << " / " << theme_path;

  std::vector<HostMenuEntry> menu;
  ASSERT_TRUE(eventually([&] {
    auto m = (*host)->menu();
    if (m) menu = *m;
    return m && menu.size() == 8;
  })) << program.stderr_text();
  std::vector<std::string> labels;
  for (const auto& e : menu) labels.push_back(e.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Home", "Check for updates", "Paste last transcript", "Shortcuts",
                                              "Microphone", "Languages", "Help", "Exit"}));
  const auto* languages = find_entry(menu, "Languages");
  const auto* microphones = find_entry(menu, "Microphone");
  ASSERT_TRUE(languages && microphones);
  EXPECT_TRUE(languages->submenu);
  EXPECT_EQ(languages->children.size(), 9u);
  EXPECT_EQ(marked(*languages), std::vector<std::string>{"Portugues"});
  EXPECT_EQ(marked(*microphones), std::vector<std::string>{"Default"});
  for (const auto& e : languages->children) EXPECT_TRUE(e.check) << e.label;

  // Opening a submenu stands for the pointer reaching the icon; it must not disturb the marks.
  ASSERT_TRUE((*host)->about_to_show(microphones->id));

  const auto* english = find_entry(menu, "English");
  ASSERT_TRUE(english);
  ASSERT_TRUE((*host)->click(english->id));
  EXPECT_TRUE(eventually([&] {
    auto config = json::parse(config_text());
    return config && config->is_object() && config->value("language", "") == "en";
  })) << config_text();
  EXPECT_TRUE(eventually([&] {
    auto m = (*host)->menu();
    if (!m) return false;
    const auto* group = find_entry(*m, "Languages");
    return group && marked(*group) == std::vector<std::string>{"English"};
  }));

  const auto* exit = find_entry(menu, "Exit");
  ASSERT_TRUE(exit);
  // The program may end before the call is answered: only its exit tells.
  (void)(*host)->click(exit->id);
  EXPECT_EQ(program.wait_exit(), 0);
}

// The indicator library asks for the session bus and watches the host's name at once; when
// the name's owner is reported first (a slow bus connection with the host already there) the
// library never registers by itself. A host arriving after the program is the other order.
TEST(TrayOnTheBus, RegistersWhicheverComesFirst) {
  struct Case {
    std::string name;
    std::string folder;
    bool host_first;
    std::map<std::string, std::string> env;
    std::string logged;  // shows that the order was the one meant
  };
  const std::vector<Case> cases{
      {"the library's bus late", "tray-bus-late", true, {{"LD_PRELOAD", DUZ_HELD_BUS_PATH}},
       "registering the icon with the host directly"},
      {"the host after the program", "tray-host-late", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<desktop::fakes::FakeTrayHost> host;
    auto start_host = [&] {
      auto started = desktop::fakes::FakeTrayHost::start();
      if (started) host = std::move(*started);
      return started ? std::string() : started.error();
    };
    if (c.host_first) {
      ASSERT_EQ(start_host(), "");
    }
    auto env = c.env;
    env["DUZIVUROVERI_TEST_KEYRING"] = "memory";
    Program program(test_folder(c.folder), {{}, env});
    if (!c.host_first) {
      ASSERT_TRUE(program.wait_page_load("dashboard")) << program.stderr_text();
      ASSERT_EQ(start_host(), "");
    }
    ASSERT_TRUE(host->wait_item(60000)) << program.stderr_text();
    EXPECT_EQ(host->item_property("Id").value_or(""), "app.velmora.duzivuroveri");
    EXPECT_TRUE(eventually([&] {
      auto m = host->menu();
      return m && m->size() == 8;
    })) << program.stderr_text();
    if (!c.logged.empty()) {
      EXPECT_NE(program.stderr_text().find(c.logged), std::string::npos) << program.stderr_text();
    }
    EXPECT_EQ(program.stop(), 0);
  }
}

}  // namespace
}  // namespace duz::e2e
