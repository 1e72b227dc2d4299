// Idle cost of the program on the desktop host. The program starts with its real pages, the
// bench waits until the dashboard is visible and 5 s more for start-up work to settle, then
// measures over 30 s:
//   cpu_percent  CPU time of the program and every process it started (the web processes,
//                the network process, their sandbox helpers), as a share of one core;
//   pss_mib      proportional set size of the same processes at the end;
//   processes    how many there were.
// A second case stores an account token first (the Secret Service must run), so that the
// program starts signed in and shows its real pill beside the dashboard: the pill's idle cost.
// A third one then clicks the pill's microphone button (a sound server must run) and measures
// 8 s of the session that records from the microphone, with the pill's waveform drawing. A
// fourth one speaks into the virtual microphone, lets the session end at the pause and measures
// 8 s of the processing capsule with its spinner, while the transcription request waits on a
// loopback listener that never answers.
// The test build adds a case with the fixture pages, where the pill window is shown too (its
// page signs in and reports its first frame).
// A last one starts the program under the usual limit of 1024 descriptors, opens 1100
// connections to its instance socket that never send anything and holds them, measures the
// 30 s from the first of them (host_cpu_percent: the host process alone), then times a second
// start with a link: until that process ended (second_start_ms) and until the running
// instance logged the hand-over (delivered_ms).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr auto kSettle = 5s;
constexpr auto kMeasure = 30s;
// A silent session ends itself about 10 s after it opened; a waiting transcription after 60 s.
constexpr auto kSessionPhase = 8s;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

struct ProcStat {
  int ppid = 0;
  long long ticks = 0;  // user + system
};

std::map<int, ProcStat> all_processes() {
  std::map<int, ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long v[12] = {};
    fields >> state;
    for (auto& x : v) fields >> x;  // ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    out[std::stoi(name)] = ProcStat{static_cast<int>(v[0]), v[10] + v[11]};
  }
  return out;
}

std::set<int> tree_of(int root, const std::map<int, ProcStat>& procs) {
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : procs) {
      if (!tree.count(pid) && tree.count(stat.ppid)) grew = tree.insert(pid).second || grew;
    }
  }
  return tree;
}

long long process_ticks(int pid) { return all_processes()[pid].ticks; }

long long tree_ticks(int root) {
  auto procs = all_processes();
  long long sum = 0;
  for (int pid : tree_of(root, procs)) sum += procs[pid].ticks;
  return sum;
}

double tree_pss_mib(int root, int* count) {
  auto procs = all_processes();
  auto tree = tree_of(root, procs);
  *count = static_cast<int>(tree.size());
  long long kib = 0;
  for (int pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Pss:", 0) == 0) kib += std::stoll(line.substr(4));
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

struct Started {
  pid_t pid = -1;
  std::filesystem::path folder;
};

Started start_program(bool fixture, const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& args = {},
                      const std::string& name = "") {
  Started s;
  s.folder = std::filesystem::temp_directory_path() / ("duz-bench-" + std::to_string(::getpid()) + name);
  std::filesystem::remove_all(s.folder);
  std::filesystem::create_directories(s.folder);
  // First, so that they win over the defaults below.
  std::vector<std::string> env(extra_env);
  // The test desktop turns WebKit's compositing off for the tests; the program is measured as
  // a user starts it, choosing for itself.
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("WEBKIT_DISABLE_COMPOSITING_MODE=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("DUZIVUROVERI_TEST_INSTANCE_SOCKET=" + (s.folder / "instance.sock").string());
  if (fixture) env.push_back(std::string("DUZIVUROVERI_TEST_PAGES=") + DUZ_FIXTURE_PAGES);
  env.push_back("DUZIVUROVERI_TEST_LOG=" + (s.folder / "log.jsonl").string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = DUZ_PROGRAM_PATH;
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (s.folder / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  if (posix_spawn(&s.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return s;
}

void stop_program(const Started& s) {
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  std::filesystem::remove_all(s.folder);
}

bool wait_visible(int windows) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    std::string ids = run("xdotool search --onlyvisible --name '^DuzivurOveri$' 2>/dev/null");
    int n = 0;
    for (char c : ids) n += c == '\n';
    if (n >= windows) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

bool store_account_token() {
  std::string out = run(
      "printf 'bench-account-token' | secret-tool store --label='DuzivurOveri account' "
      "xdg:schema app.velmora.duzivuroveri.Credential service velmora user velmora-voice-desktop-token 2>&1; echo rc=$?");
  return out.find("rc=0") != std::string::npos;
}

void forget_account_token() {
  run("secret-tool clear xdg:schema app.velmora.duzivuroveri.Credential service velmora user "
      "velmora-voice-desktop-token 2>/dev/null");
}

// Waits until the program's test log holds a line with every one of `parts`.
bool wait_log(const Started& s, const std::vector<std::string>& parts, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(s.folder / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Opens the pill's dock with a resting pointer and clicks its microphone button, at the
// centre of the declared pill window.
void click_pill_microphone() {
  run("xdotool mousemove 932 952 sleep 0.5 click 1");
}

// A loopback port that takes connections and never answers them: the managed service's host
// is sent there, so a transcription request waits (the client's own time-out is 60 s).
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

enum class Case { Idle, PillShown, Recording, Processing };

void measure(benchmark::State& state, bool fixture, Case what) {
  bool signed_in = what != Case::Idle;
  for (auto _ : state) {
    if (signed_in && !store_account_token()) {
      state.SkipWithError("no Secret Service to store the account token in (start the keyring)");
      return;
    }
    SilentListener listener;
    std::vector<std::string> extra;
    if (what == Case::Processing) {
      extra.push_back("DUZIVUROVERI_TEST_CONNECT_TO=api.velmora.app:443:127.0.0.1:" + std::to_string(listener.port()));
    }
    Started program = start_program(fixture, extra);
    bool visible = program.pid > 0 && wait_visible(fixture || signed_in ? 2 : 1);
    if (!visible) {
      state.SkipWithError("the program's windows never became visible (is a display running?)");
      stop_program(program);
      if (signed_in) forget_account_token();
      return;
    }
    bool session = what == Case::Recording || what == Case::Processing;
    std::this_thread::sleep_for(session ? 2s : kSettle);
    if (session) {
      click_pill_microphone();
      if (!wait_log(program, {"\"recording:state\"", "\"recording\":true"}, 15s)) {
        state.SkipWithError("the session never opened the microphone (is a sound server running?)");
        stop_program(program);
        forget_account_token();
        return;
      }
    }
    if (what == Case::Processing) {
      run(std::string("paplay --device=mic_feed '") + DUZ_SPEECH_WAV + "' 2>&1");
      if (!wait_log(program, {"\"dictation:processing\"", "\"payload\":true"}, 15s)) {
        state.SkipWithError("the session never began transcribing the speech");
        stop_program(program);
        forget_account_token();
        return;
      }
    }
    long long before = tree_ticks(program.pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(session ? kSessionPhase : kMeasure);
    long long after = tree_ticks(program.pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int processes = 0;
    double pss = tree_pss_mib(program.pid, &processes);
    stop_program(program);
    // A session reads the token again when it starts: it stays stored until the program ends.
    if (signed_in) forget_account_token();
    double cpu = 100.0 * static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    state.counters["cpu_percent"] = cpu;
    state.counters["pss_mib"] = pss;
    state.counters["processes"] = processes;
  }
}

void BM_IdleDashboardVisiblePillHidden(benchmark::State& state) { measure(state, false, Case::Idle); }
BENCHMARK(BM_IdleDashboardVisiblePillHidden)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdlePillShownRealPages(benchmark::State& state) { measure(state, false, Case::PillShown); }
BENCHMARK(BM_IdlePillShownRealPages)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RecordingWithWaveform(benchmark::State& state) { measure(state, false, Case::Recording); }
BENCHMARK(BM_RecordingWithWaveform)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ProcessingSpinner(benchmark::State& state) { measure(state, false, Case::Processing); }
BENCHMARK(BM_ProcessingSpinner)->Iterations(1)->Unit(benchmark::kSecond);

// Where the program's instance socket is: the test build takes the bench's, the release build
// its own in the runtime folder.
std::filesystem::path instance_socket(const Started& s) {
#if DUZ_BENCH_FIXTURE
  return s.folder / "instance.sock";
#else
  (void)s;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  return std::filesystem::path(run ? run : "/tmp") / DUZ_IDENTIFIER / "instance.sock";
#endif
}

// A connection that never sends anything; -1 when the instance takes none for 2 s.
int silent_connection(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  auto end = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    int error = errno;
    ::close(fd);
    if (error != EAGAIN || std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(1ms);
  }
}

bool stderr_has(const Started& s, const std::string& text) {
  std::ifstream in(s.folder / "stderr.txt");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

void BM_IdleHandOverFlood(benchmark::State& state) {
  for (auto _ : state) {
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (saved.rlim_max < 1400) {
      state.SkipWithError("the flood needs 1400 descriptors in the bench");
      return;
    }
    rlimit usual = saved;
    usual.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &usual);
    // The hand-over's log line is at info level.
    Started program = start_program(false, {"DUZIVUROVERI_LOG=vozozivorize_dod=info,duz_framework=info,warn"});
    rlimit wide = saved;
    wide.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 1400);
    ::setrlimit(RLIMIT_NOFILE, &wide);
    if (program.pid <= 0 || !wait_visible(1)) {
      state.SkipWithError("the program's windows never became visible (is a display running?)");
      stop_program(program);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      return;
    }
    std::this_thread::sleep_for(kSettle);
    const auto socket_path = instance_socket(program);
    long long host_before = process_ticks(program.pid);
    long long before = tree_ticks(program.pid);
    auto t0 = std::chrono::steady_clock::now();
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
      int fd = silent_connection(socket_path);
      if (fd < 0) break;
      flood.push_back(fd);
    }
    std::this_thread::sleep_until(t0 + kMeasure);
    long long host_after = process_ticks(program.pid);
    long long after = tree_ticks(program.pid);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const std::string link = "velmora-voice://auth/callback?code=bench-flood";
    auto s0 = std::chrono::steady_clock::now();
    std::vector<std::string> env;
#if DUZ_BENCH_FIXTURE
    env.push_back("DUZIVUROVERI_TEST_INSTANCE_SOCKET=" + socket_path.string());
#endif
    Started second = start_program(false, env, {link}, "-second");
    int status = 0;
    ::waitpid(second.pid, &status, 0);
    double second_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
    double delivered_ms = -1;
    for (auto end = s0 + 30s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (stderr_has(program, "a second start handed over")) {
        delivered_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count();
        break;
      }
    }
    std::filesystem::remove_all(second.folder);
    for (int fd : flood) ::close(fd);
    stop_program(program);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(after - before) / tick / seconds;
    state.counters["host_cpu_percent"] = 100.0 * static_cast<double>(host_after - host_before) / tick / seconds;
    state.counters["connections"] = static_cast<double>(flood.size());
    state.counters["second_start_exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    state.counters["second_start_ms"] = second_ms;
    state.counters["delivered_ms"] = delivered_ms;
  }
}
BENCHMARK(BM_IdleHandOverFlood)->Iterations(1)->Unit(benchmark::kSecond);

#if DUZ_BENCH_FIXTURE
void BM_IdleBothWindowsVisibleFixturePages(benchmark::State& state) { measure(state, true, Case::Idle); }
BENCHMARK(BM_IdleBothWindowsVisibleFixturePages)->Iterations(1)->Unit(benchmark::kSecond);
#endif

}  // namespace

BENCHMARK_MAIN();
