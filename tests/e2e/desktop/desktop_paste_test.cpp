// The test build of the program on the headless host with the real X11 desktop (a display is
// set), signed in through the bridge: Alt+Shift+Z typed with xdotool puts the newest row of
// the history into the focused target window and the clipboard comes back, a terminal gets
// nothing and keeps the clipboard; Ctrl+Super held while espeak-ng speaks into the virtual
// microphone dictates through the loopback managed service into the target; a clipboard owner
// that streams for ever neither stops the paste nor costs more memory than the read's cap.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "bridge_client.hpp"
#include "clipboard_owner.hpp"
#include "fakes/peers/managed_service.hpp"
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
  explicit Child(ChildOptions options = {}) {
    auto started = BridgeClient::start(std::move(options));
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

// A kB figure ("VmRSS:", "VmHWM:") of /proc/<pid>/status.
std::size_t status_kib(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

// The previous clipboard owned by a client that streams its text for ever: the paste goes on,
// the program's memory grows by at most the read's cap and 64 MiB (its peak, reset before the
// chord) and comes back down afterwards, and the owner's text is not given back.
TEST(PasteLastChord, AnOwnerStreamingForEverCostsAtMostTheCapAndThePasteGoesOn) {
  ChildOptions options;
  options.env["DUZIVUROVERI_LOG"] = "vozozivorize_dod=info,vozozivorize_dod::clipboard=debug";
  Child child(std::move(options));
  ASSERT_TRUE(child.client);
  child.sign_in();
  child.store("colado apesar do dono");
  ClipboardOwner owner({"forever"});
  ASSERT_TRUE(owner.ready());
  Target target;
  ASSERT_TRUE(target.focused(conn()));
  const int pid = child.client->pid();
  {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";  // the peak starts again from the present size
  }
  const std::size_t before = status_kib(pid, "VmRSS:");
  ASSERT_GT(before, 0u);
  xdotool("keydown alt keydown shift key z keyup shift keyup alt");
  EXPECT_TRUE(eventually([&] { return target.logged("text entry colado apesar do dono"); }, 10000))
      << child.client->stderr_text();
  EXPECT_TRUE(child.client->wait_stderr("clipboard: nothing given back (the previous text was larger than 16 MiB)"))
      << child.client->stderr_text();
  const std::size_t peak = status_kib(pid, "VmHWM:");
  EXPECT_LE(peak, before + (16 + 64) * 1024) << "grew from " << before << " kB to a peak of " << peak << " kB";
  // What was read is handed back, not kept by the allocator.
  const std::size_t after = status_kib(pid, "VmRSS:");
  EXPECT_LE(after, before + 8 * 1024) << "held " << after << " kB after the paste, " << before << " kB before";
  std::printf("program memory: %zu kB before the chord, a peak of %zu kB, %zu kB after\n", before, peak, after);
  EXPECT_EQ(xclip_out(), "colado apesar do dono");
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

TEST(PushToTalkChord, ADictationLandsInTheFocusedEntryAndTheClipboardComesBack) {
  duz::fakes::FakeManagedService service({.keep_alive = true, .tls_self_signed = false, .tls_trusted = true});
  service.set_transcribe(duz::fakes::Reply::json(200, duz::fakes::managed_ok_body("ditado pelo atalho")));
  ChildOptions options;
  options.env["DUZIVUROVERI_TEST_CONNECT_TO"] = "api.velmora.app:443:127.0.0.1:" + std::to_string(service.peer().port());
  options.env["DUZIVUROVERI_TEST_CA_FILE"] = duz::fakes::trusted_test_ca_file();
  // The child's runtime folder is a private one: point it at this run's sound server.
  options.env["PULSE_SERVER"] = std::string("unix:") + std::getenv("XDG_RUNTIME_DIR") + "/pulse/native";
  Child child(std::move(options));
  ASSERT_TRUE(child.client);
  ASSERT_TRUE(child.client->invoke("auth_set_token", "dashboard", Json{{"token", "tok"}}));
  child.sign_in();
  auto speech = temp_dir() / "speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -v pt -s 150 -w " + speech.string() + " 'olá, isto é um teste de ditado'").c_str()), 0);
  xclip_in(conn(), "o que o usuário tinha");
  Target target;
  ASSERT_TRUE(target.focused(conn()));

  xdotool("keydown ctrl keydown super");
  ASSERT_TRUE(child.client->wait_event("ptt:armed", std::chrono::seconds(5)));
  (void)std::system(("paplay --device=mic_feed " + speech.string()).c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdotool("keyup super keyup ctrl");
  EXPECT_TRUE(child.client->wait_event("ptt:armed", std::chrono::seconds(5), 1));
  EXPECT_TRUE(eventually([&] { return target.logged("text entry ditado pelo atalho"); }, 20000))
      << child.client->stderr_text();
  EXPECT_TRUE(eventually([&] { return xclip_out() == "o que o usuário tinha"; }, 5000));
  EXPECT_FALSE(target.logged("Super_L"));
  EXPECT_EQ(service.requests_to(duz::fakes::kManagedTranscribePath).size(), 1u);
}

}  // namespace
}  // namespace duz::desktop::x11
