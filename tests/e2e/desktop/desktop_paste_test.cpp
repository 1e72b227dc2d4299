// The test build of the program on the headless host with the real X11 desktop (a display is
// set): signed in through the bridge, a transcript in its history, Alt+Shift+Z typed with
// xdotool lands in the focused target window and the clipboard comes back; a terminal gets
// nothing and keeps the clipboard.
#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "settings/history.hpp"
#include "target_window.hpp"

namespace duz::desktop::x11 {
namespace {

using duz::testing::BridgeClient;
using duz::testing::ChildOptions;
using json::Json;

Connection& conn() { return **thread_connection(); }

struct Child {
  std::unique_ptr<BridgeClient> client;
  Child() {
    auto started = BridgeClient::start(ChildOptions{});
    if (!started) ADD_FAILURE() << started.error();
    if (started) client = std::move(*started);
  }
  void sign_in() { ASSERT_TRUE(client->invoke("auth_changed", "dashboard", Json{{"authenticated", true}})); }
  void store(const std::string& text) {
    settings::HistoryStore store(client->config_home() / DUZ_IDENTIFIER);
    ASSERT_TRUE(settings::insert_transcript(store, text, 1, std::nullopt, std::string("pt"), std::string("cloud")));
  }
};

TEST(PasteLastChord, TheNewestRowLandsInTheFocusedEntryAndTheClipboardComesBack) {
  Child child;
  ASSERT_TRUE(child.client);
  child.sign_in();
  child.store("mais antigo");
  child.store("olá ☕ do histórico");
  xclip_in(conn(), "o que o usuário tinha");
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  xdotool("keydown alt keydown shift key z keyup shift keyup alt");
  EXPECT_TRUE(eventually([&] { return target.logged("text entry olá ☕ do histórico"); }, 10000));
  EXPECT_TRUE(eventually([&] { return xclip_out() == "o que o usuário tinha"; }, 5000));
  EXPECT_FALSE(target.logged("key press z"));
}

TEST(PasteLastChord, ATerminalGetsNothingAndKeepsTheClipboard) {
  Child child;
  ASSERT_TRUE(child.client);
  child.sign_in();
  child.store("não vai para o terminal");
  xclip_in(conn(), "mantido");
  Target terminal({"--class", "XTerm"});
  ASSERT_TRUE(terminal.focused(conn()));
  xdotool("keydown alt keydown shift key z keyup shift keyup alt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past a restore that must not come
  EXPECT_FALSE(terminal.logged("text entry"));
  EXPECT_EQ(xclip_out(), "mantido");
}

}  // namespace
}  // namespace duz::desktop::x11
