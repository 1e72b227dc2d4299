// The probe's reading of the accessibility protocol, against an application of our own
// (atspi_fake_app) whose focused node is whatever a case needs: roles, states in both words of
// the state set, the text and editable-text interfaces, names, and a tree without the
// collection interface that has to be walked.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/focus_probe.hpp"
#include "fake_desktop.hpp"
#include "desktop/linux/atspi_probe.hpp"
#include "desktop/linux/x11_windows.hpp"

// posix_spawn takes the environment as an argument; passing this one gives the child the test's
// own display and bus variables.
extern char** environ;

namespace duz::desktop::x11 {
namespace {

namespace fs = std::filesystem;
using fakes::eventually;

// One child process per instance, whose log file is the only channel back: the application counts
// as started once the log holds a "ready" line with its window id.
class FakeApp {
 public:
  explicit FakeApp(std::vector<std::string> args) {
    static int n = 0;
    char pattern[] = "/tmp/duz-atspi-fake-XXXXXX";
    // Static, so the directory is made once and shared by all instances; the counter gives each
    // its own log, and a new application never picks up the "ready" line of an earlier one.
    static fs::path dir = ::mkdtemp(pattern);
    log_ = dir / ("app-" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{DUZ_FAKE_APP_PATH, "--log", log_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The raw pointers point into argv's strings, so argv must not change after this loop;
    // posix_spawn needs the closing null pointer.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ);
    // The result is dropped: an application that never reports leaves window() at 0, which the
    // caller can assert on.
    eventually([&] { return window() != 0; }, 10000);
  }
  // SIGKILL also ends a process held by SIGSTOP, so a test that gives up before its SIGCONT still
  // cleans up; waitpid then reaps the child.
  ~FakeApp() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  ::Window window() const {
    std::ifstream in(log_);
    // The log is read afresh on every call. A line "ready 4194311" yields 4194311, as substr(6)
    // skips the six characters of "ready "; 0 means no such line yet.
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ready ", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

Connection& conn() { return **thread_connection(); }

// The window first gets a chance to come to the front by itself; only when that fails is xdotool
// asked to activate it, and the wait starts again.
bool brought_forward(const FakeApp& app) {
  auto w = app.window();
  if (eventually([&] { return foreground_window(conn()) == w; }, 3000)) return true;
  (void)std::system(("xdotool windowactivate " + std::to_string(w)).c_str());
  return eventually([&] { return foreground_window(conn()) == w; });
}

// Each case is checked at two levels: what focused_node reads, then what probe_text_target
// decides. A node can be read in full and still be refused, as the read-only password field is.
TEST(ProbeProtocol, RolesStatesAndInterfacesOfTheFocusedNode) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    ControlKind kind;
    bool enabled, read_only, text, editable;
    std::optional<std::string> target;  // the probe's name, none: the sentence
  };
  // States: 7 editable, 8 enabled, 12 focused, 24 sensitive, 43 read-only (the second word).
  const std::vector<Case> cases{
      {"a document", {"--role", "82", "--states", "7,8,12,24", "--interfaces", "text", "--name", "Report"},
       ControlKind::Document, true, false, true, false, "Report"},
      {"a spin button offering only editable text",
       {"--role", "52", "--states", "7,8,12", "--interfaces", "editable", "--name", "Count"}, ControlKind::Edit, true,
       false, false, true, "Count"},
      {"a push button offering editable text", {"--role", "43", "--states", "7,8,12", "--interfaces", "editable",
       "--name", "Odd"}, ControlKind::Other, true, false, false, true, "Odd"},
      {"a password field marked read-only", {"--role", "40", "--states", "7,8,12,43", "--interfaces", "text,editable"},
       ControlKind::Edit, true, true, true, true, std::nullopt},
      {"a disabled entry", {"--role", "79", "--states", "7,12", "--interfaces", "text,editable"}, ControlKind::Edit,
       false, false, true, true, std::nullopt},
      {"an entry only sensitive", {"--role", "79", "--states", "7,12,24", "--interfaces", "text,editable", "--name",
       "Sensitive"}, ControlKind::Edit, true, false, true, true, "Sensitive"},
      {"an entry whose name is blank", {"--role", "79", "--states", "7,8,12", "--interfaces", "text,editable",
       "--name", "   "}, ControlKind::Edit, true, false, true, true, "Active text field"},
      {"a label", {"--role", "29", "--states", "8,12", "--interfaces", "text", "--name", "Words"}, ControlKind::Other,
       true, true, true, false, std::nullopt},
      {"a deep document frame", {"--role", "82", "--states", "7,8,12", "--interfaces", "text,editable", "--name",
       "Deep", "--depth", "12"}, ControlKind::Document, true, false, true, true, "Deep"},
  };
  // One probe serves all cases, while each application dies at the end of its round, so the probe
  // must cope with applications that come and go.
  AtspiFocusPlatform focus(system_clock());
  for (const auto& c : cases) {
    FakeApp app(c.args);
    ASSERT_NE(app.window(), 0u) << c.what;
    ASSERT_TRUE(brought_forward(app)) << c.what;
    // This call names the process itself, whereas probe_text_target below is given none, so the
    // window has to be in front by then.
    auto node = focus.focused_node(static_cast<std::uint32_t>(app.pid()));
    ASSERT_TRUE(node) << c.what << ": " << node.error();
    // Two layers: the outer one fails when the reading failed, the inner one is empty when the
    // reading worked but no node has the focus.
    ASSERT_TRUE(*node) << c.what << ": no focused node found";
    EXPECT_EQ((*node)->kind, c.kind) << c.what;
    // Either state 8 or state 24 is enough: "7,12" gives false, "7,12,24" gives true.
    EXPECT_EQ((*node)->enabled, c.enabled) << c.what;
    // State 43 is bit 11 of the second 32-bit word (43 - 32) and outweighs state 7, as the
    // password field has both and counts as read-only. The label has neither and is read-only too.
    EXPECT_EQ((*node)->read_only, c.read_only) << c.what;
    EXPECT_EQ((*node)->has_text, c.text) << c.what;
    EXPECT_EQ((*node)->has_caret, c.text) << c.what << ": the caret (offset 0) is read where there is text";
    EXPECT_EQ((*node)->has_editable_text, c.editable) << c.what;
    auto got = probe_text_target(focus, std::nullopt);
    if (c.target) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      // A name of three blanks does not come through: the fallback "Active text field" is expected
      // instead.
      EXPECT_EQ(got->name, *c.target) << c.what;
      EXPECT_EQ(got->process_id, static_cast<std::uint32_t>(app.pid())) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), kNotEditable) << c.what;
    }
  }
}

// The two blocks are scopes of their own so that the first application is gone before the second
// one starts.
TEST(ProbeProtocol, NothingFocusedAndACaretBeforeTheText) {
  AtspiFocusPlatform focus(system_clock());
  {
    FakeApp app({"--role", "79", "--states", "7,8", "--interfaces", "text,editable"});
    ASSERT_TRUE(brought_forward(app));
    auto node = focus.focused_node(static_cast<std::uint32_t>(app.pid()));
    ASSERT_TRUE(node) << node.error();
    EXPECT_FALSE(*node) << "no node has the focused state";
    // The same refusal as for a node that cannot be edited: callers cannot tell the two apart by
    // the error.
    EXPECT_EQ(probe_text_target(focus, std::nullopt).error(), kNotEditable);
  }
  {
    // Offset 0 counts as a caret in the cases above, -1 does not, even though the text interface
    // is there.
    FakeApp app({"--role", "79", "--states", "7,8,12", "--interfaces", "text,editable", "--caret", "-1"});
    ASSERT_TRUE(brought_forward(app));
    auto node = focus.focused_node(static_cast<std::uint32_t>(app.pid()));
    ASSERT_TRUE(node && *node);
    EXPECT_FALSE((*node)->has_caret);
    EXPECT_TRUE(probe_text_target(focus, std::nullopt)) << "the element test still accepts it";
  }
}

// The first probe has to succeed before the stop, so that the silence comes from an application
// already in use. A stopped process keeps its window and its bus connection: calls to it are not
// rejected, they just go unanswered.
TEST(ProbeProtocol, AStoppedApplicationKnownFromBeforeAnswersWithinOneSecondAndRecovers) {
  AtspiFocusPlatform focus(system_clock());
  FakeApp app({"--role", "79", "--states", "7,8,12", "--interfaces", "text,editable", "--name", "Again"});
  ASSERT_TRUE(brought_forward(app));
  ASSERT_TRUE(probe_text_target(focus, std::nullopt)) << "the application is known to the probe now";
  ::kill(app.pid(), SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  auto got = probe_text_target(focus, std::nullopt);
  // One second for the probe plus 200 ms of slack for scheduling.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kNotEditable);
  ::kill(app.pid(), SIGCONT);
  // Declared outside the lambda so that the error of the last attempt is still there for the
  // failure message.
  tl::expected<TextTarget, std::string> again = tl::unexpected(std::string("not probed"));
  EXPECT_TRUE(eventually([&] { return (again = probe_text_target(focus, std::nullopt)).has_value(); }))
      << again.error();
}

}  // namespace
}  // namespace duz::desktop::x11
