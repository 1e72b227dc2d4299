// The dashboard on the desktop with its real pages, signed in through a token in the keyring
// and the account-service fake at the development build's origin: the home view over a seeded
// history, as a screen reader reaches it; and the frameless window dragged by its title bar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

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
  // Each test of the desktop starts from the same history.
  for (const char* file : {"history.db", "history.db-wal", "history.db-shm"}) std::filesystem::remove(folder / file);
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

// What the web view laid out, as the accessibility bus reports it: one entry per named object
// or object with text, with its screen box.
struct Box {
  std::string name, role, text;
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
};

std::vector<Box> accessible_boxes() {
  std::vector<Box> boxes;
  auto parsed = json::parse(run_command(std::string("/usr/bin/python3 ") + DUZ_ACCESSIBLE_BOXES + " 2>/dev/null"));
  if (!parsed || !parsed->is_array()) return boxes;
  for (const auto& e : *parsed) {
    if (!e.contains("box")) continue;
    const auto& b = e["box"];
    boxes.push_back(Box{e.value("name", ""), e.value("role", ""), e.value("text", ""), b[0].get<int>(), b[1].get<int>(),
                        b[2].get<int>(), b[3].get<int>()});
  }
  return boxes;
}

// The first box whose name or own text is `label` (and whose role is `role`, when given).
std::optional<Box> find_box(const std::vector<Box>& boxes, const std::string& label, const std::string& role = "") {
  for (const auto& b : boxes) {
    if ((b.name == label || b.text == label) && (role.empty() || b.role == role)) return b;
  }
  return std::nullopt;
}

std::string describe(const std::vector<Box>& boxes) {
  std::string out;
  for (const auto& b : boxes) {
    out += b.role + " '" + (b.name.empty() ? b.text : b.name) + "' " + std::to_string(b.x) + "," + std::to_string(b.y) +
           " " + std::to_string(b.w) + "x" + std::to_string(b.h) + "\n";
  }
  return out;
}

bool press(const std::string& name) {
  return run_command(std::string("/usr/bin/python3 ") + DUZ_ACCESSIBLE_TEXTS + " --press '" + name + "' >/dev/null 2>&1; echo $?")
             .find('0') == 0;
}

// Signed in over the seeded history, the dashboard shown: the program and its window.
struct SignedIn {
  FakeAccountProcess account;
  std::unique_ptr<Program> program;
  std::uint64_t xid = 0;
};

void sign_in(SignedIn& s, const std::string& folder) {
  ASSERT_TRUE(s.account.listening()) << "the account fake could not bind port " << kDevAccountPort;
  const std::string token = s.account.command(R"({"cmd":"issue_token","tier":"pro"})")["token"].get<std::string>();
  ASSERT_TRUE(store_account_token(token));
  seed_history();
  s.program = std::make_unique<Program>(test_folder(folder), ProgramOptions{});
  ASSERT_TRUE(s.program->wait_page_load("dashboard")) << s.program->stderr_text();
  ASSERT_TRUE(s.program->wait_record([](const Json& r) {
    return r.value("event", "") == "auth:changed" && r.contains("payload") && r["payload"] == true;
  })) << s.program->stderr_text();
  auto xid = s.program->xid("dashboard");
  ASSERT_TRUE(xid);
  s.xid = *xid;
  ASSERT_TRUE(eventually([&] { return find_box(accessible_boxes(), "Insights", "push button").has_value(); }));
}

// At the window's minimum size the insights cards keep every caption and heading on one line
// and the bars' percentages inside their tracks; the microphone card holds its buttons inside
// its padding in the system's fallback font (the desktop has no Inter).
TEST(DashboardE2e, MinimumSizeInsightsAndTheMicrophoneCardHoldTheirTexts) {
  SignedIn s;
  sign_in(s, "dashboard-layout");
  if (HasFatalFailure()) return;
  Program& program = *s.program;
  run_command("xdotool windowsize " + std::to_string(s.xid) + " 1120 720");
  std::optional<XWindowInfo> window;
  ASSERT_TRUE(eventually([&] {
    window = x_window_info(s.xid);
    return window && window->width == 1120 && window->height == 720;
  }));
  ASSERT_TRUE(press("Insights"));
  std::vector<Box> boxes;
  ASSERT_TRUE(eventually([&] {
    boxes = accessible_boxes();
    return find_box(boxes, "59%") && find_box(boxes, "1%") && find_box(boxes, "Uso por aplicativo", "heading");
  })) << describe(boxes);
  screenshot("insights-1120x720", *window);

  // One line of an 11.5 px caption is 17 px high; two would be 34.
  for (const char* caption : {"PALAVRAS POR MINUTO", "CORREÇÕES FEITAS PELO VELMORA", "TOTAL DE PALAVRAS DITADAS"}) {
    auto b = find_box(boxes, caption);
    ASSERT_TRUE(b) << caption << "\n" << describe(boxes);
    EXPECT_LT(b->h, 26) << caption;
    EXPECT_LE(b->right(), window->x + window->width) << caption;
  }
  for (const char* heading : {"Insights", "Uso por aplicativo", "2 dias de sequência"}) {
    auto b = find_box(boxes, heading, "heading");
    ASSERT_TRUE(b) << heading << "\n" << describe(boxes);
    EXPECT_LT(b->h, 40) << heading;
  }
  auto download = find_box(boxes, "Baixar no celular", "push button");
  ASSERT_TRUE(download);
  EXPECT_LT(download->h, 45);
  // "1%" is written 8 px into its track from the track's left end; the fills start there, and
  // their percentages must not begin before it (cut off by the rounded track).
  const int track_left = find_box(boxes, "1%")->x - 8;
  for (const char* pct : {"59%", "39%"}) {
    auto b = find_box(boxes, pct);
    ASSERT_TRUE(b);
    EXPECT_GE(b->x, track_left) << pct << "\n" << describe(boxes);
  }
  // The bars, scrolled into view.
  run_command("xdotool mousemove " + std::to_string(window->x + 700) + " " + std::to_string(window->y + 500) +
              " click --repeat 6 --delay 30 5");
  ASSERT_TRUE(eventually([&] {
    auto b = find_box(accessible_boxes(), "59%");
    return b && b->bottom() < window->y + window->height;
  }));
  screenshot("insights-1120x720-bars", *window);

  // The pill's microphone button on a desktop without a sound server: the card of a microphone
  // that could not be opened.
  ASSERT_TRUE(press("Gravar"));
  ASSERT_TRUE(program.wait_event("dictation:mic-issue", 30s)) << program.stderr_text();
  std::optional<Box> card, pick, fix, context;
  ASSERT_TRUE(eventually([&] {
    boxes = accessible_boxes();
    card = find_box(boxes, "Problema no microfone");
    pick = find_box(boxes, "Selecionar microfone", "push button");
    fix = find_box(boxes, "Solucionar", "push button");
    context = find_box(boxes, "Não conseguimos abrir do dispositivo padrão. Verifique se ele está conectado e se o sistema permite o acesso.");
    return card && pick && fix && context && card->w >= 360;
  })) << describe(boxes);
  screenshot("pill-mic-card", XWindowInfo{card->x - 20, card->y - 20, card->w + 40, card->h + 40, true, true});
  // 1 px of border and 18 px of padding on either side of the buttons (±1 px of rounding).
  const int left = pick->x - card->x, right = card->right() - fix->right();
  EXPECT_GE(left, 18) << describe(boxes);
  EXPECT_GE(right, 18) << describe(boxes);
  EXPECT_LE(std::abs(left - right), 2) << describe(boxes);
  // Under a title of one line: 1 + 16 px to the title row, 23 px of it, 10 px below.
  EXPECT_LE(context->y - card->y, 56) << describe(boxes);

  // Settings, Sistema: its section scrolls, and the scroll bar (its thumb #e7e3da on the white
  // panel, at the top while the section is) keeps clear of the panel's 16 px corner.
  ASSERT_TRUE(press("Configurações"));
  ASSERT_TRUE(eventually([&] { return find_box(accessible_boxes(), "Sistema", "push button").has_value(); }));
  ASSERT_TRUE(press("Sistema"));
  std::optional<Box> panel;
  ASSERT_TRUE(eventually([&] {
    boxes = accessible_boxes();
    panel = find_box(boxes, "Configurações", "dialog");
    return panel && find_box(boxes, "Canal de atualização");
  })) << describe(boxes);
  const int thumb_x = panel->right() - 4;
  int thumb_top = -1;
  ASSERT_TRUE(eventually([&] {
    for (int y = panel->y + 6; y < panel->y + 48 && thumb_top < 0; ++y) {
      if (pixel_at(thumb_x, y) == "#e7e3da") thumb_top = y - panel->y;
    }
    return thumb_top >= 0;
  })) << "no scroll bar at x " << thumb_x;
  screenshot("settings-system-1120x720", XWindowInfo{panel->x, panel->y, panel->w, panel->h, true, true});
  EXPECT_GE(thumb_top, 16);
  EXPECT_EQ(program.stop(), 0);
}

// Closed with its ×, the dashboard only hides, under a pointer the web view never sees leave
// the button; brought back from the pill's handle, the × is the plain one. Then the pill's
// language menu opens inside a window that holds its shadow.
TEST(DashboardE2e, ClosedWithItsCrossTheDashboardComesBackWithoutItsHover) {
  SignedIn s;
  sign_in(s, "dashboard-close");
  if (HasFatalFailure()) return;
  auto window = x_window_info(s.xid);
  ASSERT_TRUE(window);
  // A corner of the × button, clear of its glyph; the bar is #f4f1ea, the hover red #c42b1c.
  const int px = window->x + window->width - 46 + 4, py = window->y + 4;
  auto handle = find_box(accessible_boxes(), "Abrir dashboard", "push button");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(wait_painted(px, py, "#f4f1ea")) << pixel_at(px, py);
  run_command("xdotool mousemove " + std::to_string(window->x + window->width - 23) + " " + std::to_string(window->y + 23));
  ASSERT_TRUE(wait_painted(px, py, "#c42b1c")) << pixel_at(px, py);
  run_command("xdotool click 1");
  ASSERT_TRUE(eventually([&] {
    auto w = x_window_info(s.xid);
    return w && !w->viewable;
  }));
  // The handle lies over the dashboard's area on this screen: the pill is on top of it.
  run_command("xdotool mousemove " + std::to_string(handle->x + handle->w / 2) + " " + std::to_string(handle->y + handle->h / 2) +
              " click 1");
  ASSERT_TRUE(eventually([&] {
    auto w = x_window_info(s.xid);
    return w && w->viewable;
  }));
  EXPECT_TRUE(wait_painted(px, py, "#f4f1ea")) << pixel_at(px, py);
  screenshot("dashboard-reopened", XWindowInfo{window->x + window->width - 200, window->y, 200, 60, true, true});

  // The pill's language menu: its shadow (26 px of blur, 10 px down) fits inside the pill's
  // window, which the page sized around the menu.
  auto pill = s.program->xid("main");
  ASSERT_TRUE(pill);
  const std::size_t frames_before = s.program->calls("set_pill_frame").size();
  ASSERT_TRUE(press("Abrir opções de idioma"));
  std::optional<Box> menu;
  ASSERT_TRUE(eventually([&] {
    menu = find_box(accessible_boxes(), "Escolher idioma", "menu");
    return menu.has_value();
  }));
  ASSERT_TRUE(eventually([&] { return s.program->calls("set_pill_frame").size() > frames_before; }));
  auto frame = wait_pill_frame(*s.program, *pill, [&](const Json& f) { return f["height"].get<int>() > menu->h; });
  ASSERT_TRUE(frame) << json::dump(s.program->calls("set_pill_frame").back());
  // The menu has finished entering (its scale animation) once its box holds still.
  ASSERT_TRUE(eventually([&] {
    auto now = find_box(accessible_boxes(), "Escolher idioma", "menu");
    bool still = now && now->x == menu->x && now->y == menu->y && now->w == menu->w;
    menu = now;
    return still && menu->w >= 250;
  }));
  const int fx = (*frame)["x"].get<int>(), fy = (*frame)["y"].get<int>();
  const int fw = (*frame)["width"].get<int>(), fh = (*frame)["height"].get<int>();
  screenshot("pill-language-menu", XWindowInfo{fx - 20, fy - 20, fw + 40, fh + 40, true, true});
  EXPECT_GE(menu->x - 26, fx) << json::dump(*frame);
  EXPECT_LE(menu->right() + 26, fx + fw) << json::dump(*frame);
  EXPECT_GE(menu->y + 10 - 26, fy) << json::dump(*frame);
  EXPECT_LE(menu->bottom() + 10 + 26, fy + fh) << json::dump(*frame);
  EXPECT_EQ(s.program->stop(), 0);
}

}  // namespace
}  // namespace duz::e2e
