// The dashboard on the desktop with its real pages, signed in through a token in the keyring
// and the account-service fake at the development build's origin: the home view over a seeded
// history, as a screen reader reaches it; and the frameless window dragged by its title bar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "e2e_program.hpp"

namespace duz::e2e {
namespace {

constexpr int kDevAccountPort = 43128;

// The fake account service as a child process on the development origin's port.
class FakeAccountProcess {
 public:
  FakeAccountProcess() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string port = std::to_string(kDevAccountPort);
    std::vector<char*> argv{const_cast<char*>(DUZ_FAKE_ACCOUNT), const_cast<char*>("--port"), port.data(), nullptr};
    if (posix_spawn(&pid_, DUZ_FAKE_ACCOUNT, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    listening_ = !read_line().empty();
  }
  ~FakeAccountProcess() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool listening() const { return listening_; }
  Json command(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return json::parse(read_line()).value_or(Json());
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; from_ && (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  bool listening_ = false;
};

// 52 transcripts: 30 today, 22 yesterday, newest first at the top of the list.
void seed_history() {
  std::filesystem::path folder = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "app.velmora.duzivuroveri";
  std::filesystem::create_directories(folder);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_hour = 12;
  local.tm_min = 0;
  local.tm_sec = 0;
  const long long noon_today = static_cast<long long>(std::mktime(&local)) * 1000;
  std::ofstream sql(folder / "seed.sql");
  sql << "CREATE TABLE transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL,"
         " text TEXT NOT NULL, word_count INTEGER NOT NULL, duration_ms INTEGER, language TEXT, mode TEXT);\n"
         "CREATE INDEX idx_transcripts_created_at ON transcripts(created_at DESC);\n";
  for (int i = 0; i < 52; ++i) {
    const bool today = i >= 22;
    const long long at = (today ? noon_today : noon_today - 86'400'000LL) + (i % 30) * 60'000LL;
    sql << "INSERT INTO transcripts (created_at, text, word_count, duration_ms, language, mode) VALUES (" << at
        << ", 'Transcrição de teste número " << i << "', 5, 2000, 'pt', 'cloud');\n";
  }
  sql.close();
  std::string out = run_command("sqlite3 '" + (folder / "history.db").string() + "' < '" +
                                (folder / "seed.sql").string() + "' 2>&1; echo rc=$?");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << out;
}

TEST(DashboardE2e, SignedInHomeShowsTheSeededHistoryToAScreenReader) {
  FakeAccountProcess account;
  ASSERT_TRUE(account.listening()) << "the account fake could not bind port " << kDevAccountPort;
  const std::string token = account.command(R"({"cmd":"issue_token","tier":"pro"})")["token"].get<std::string>();
  ASSERT_TRUE(store_account_token(token));
  seed_history();

  Program program(test_folder("dashboard-home"), {});
  ASSERT_TRUE(program.wait_page_load("dashboard")) << program.stderr_text();
  auto changed = program.wait_record([](const Json& r) {
    return r.value("event", "") == "auth:changed" && r.contains("payload") && r["payload"].is_boolean() &&
           r["payload"].get<bool>();
  });
  ASSERT_TRUE(changed) << program.stderr_text();

  std::string tree;
  const bool found = eventually([&] {
    tree = run_command(std::string("/usr/bin/python3 ") + DUZ_ACCESSIBLE_TEXTS + " 2>&1");
    for (const char* text : {"HOJE", "ONTEM", "Transcrição de teste número 51", "Transcrição de teste número 21",
                             "Mostrar mais"}) {
      if (tree.find(text) == std::string::npos) return false;
    }
    return true;
  });
  EXPECT_TRUE(found) << tree;
  // 50 of the 52 rows are on the first page.
  EXPECT_EQ(tree.find("Transcrição de teste número 0\n"), std::string::npos);
  screenshot("dashboard-home");

  Json requests = account.command(R"({"cmd":"requests"})");
  bool me_seen = false;
  for (const auto& r : requests) {
    if (r.value("method", "") != "GET" || r.value("path", "") != "/api/v1/me") continue;
    const auto& headers = r["headers"];
    auto header = [&](const char* name) {
      for (auto it = headers.begin(); it != headers.end(); ++it) {
        std::string key = it.key();
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name) return it.value().get<std::string>();
      }
      return std::string();
    };
    if (header("authorization") == "Bearer " + token && header("origin") == "duz://localhost") me_seen = true;
  }
  EXPECT_TRUE(me_seen) << json::dump(requests);

  // The title bar's own surface (its middle, between the buttons at either end) moves the
  // window by the pointer's travel.
  auto dashboard = program.xid("dashboard");
  ASSERT_TRUE(dashboard);
  auto before = x_window_info(*dashboard);
  ASSERT_TRUE(before && before->viewable);
  const int dx = 150, dy = 90;
  const int grab_x = before->x + before->width / 2, grab_y = before->y + 23;
  run_command("xdotool mousemove " + std::to_string(grab_x) + " " + std::to_string(grab_y) + " mousedown 1");
  for (int i = 1; i <= 10; ++i) {
    run_command("xdotool mousemove " + std::to_string(grab_x + dx * i / 10) + " " + std::to_string(grab_y + dy * i / 10));
  }
  run_command("xdotool mouseup 1");
  std::optional<XWindowInfo> after;
  EXPECT_TRUE(eventually([&] {
    after = x_window_info(*dashboard);
    return after && std::abs(after->x - before->x - dx) <= 2 && std::abs(after->y - before->y - dy) <= 2;
  }, 10s)) << "from " << before->x << "," << before->y << " to " << (after ? after->x : -1) << ","
           << (after ? after->y : -1) << ", wanted a move of " << dx << "," << dy;
  screenshot("dashboard-dragged");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace duz::e2e
