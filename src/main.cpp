// Program entry: the program runs on the desktop window host (GTK and WebKitGTK).
//
// The test build (DUZ_TEST_HOOKS) also has `--headless`: the headless host, with the test
// bridge on the socket named by DUZIVUROVERI_TEST_BRIDGE when it is set; SIGINT, SIGTERM and
// SIGHUP end it cleanly (the exit run event runs, status 0). On the desktop host the test build
// reads DUZIVUROVERI_TEST_LOG (a file that receives every event, page load and window as JSON
// lines) and DUZIVUROVERI_TEST_INSTANCE_SOCKET (where the single-instance socket lives).
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/run.hpp"
#include "framework/gtk/gtk_host.hpp"
#include "wiring/wiring.hpp"

#if DUZ_TEST_HOOKS
#include "framework/headless/headless_app.hpp"
#endif

namespace {

#if DUZ_TEST_HOOKS
// WebKit's allocator starts a thread while the libraries load, before main can block the stop
// signals in it. When a stop signal lands there, keep the stop signals from that thread from
// now on and send the signal again, so that it reaches the thread that waits for it.
void pass_stop_signal_on(int sig, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  sigaddset(&uc->uc_sigmask, SIGINT);
  sigaddset(&uc->uc_sigmask, SIGTERM);
  sigaddset(&uc->uc_sigmask, SIGHUP);
  ::kill(::getpid(), sig);
}

[[noreturn]] void run_headless() {
  struct sigaction action {};
  action.sa_sigaction = pass_stop_signal_on;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  // Block the stop signals in every thread before any starts; the host waits for them on a
  // thread of its own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  duz::framework::headless::HeadlessOptions options;
  options.exit_on_signals = true;
  if (const char* bridge = std::getenv("DUZIVUROVERI_TEST_BRIDGE"); bridge && *bridge) options.bridge_path = bridge;
  duz::core::run(duz::wiring::program_run_options(duz::framework::headless::headless_host(options)));
}

std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
#if DUZ_TEST_HOOKS
  for (const auto& a : args) {
    if (a == "--headless") run_headless();
  }
#endif
  duz::framework::gtk::GtkHostOptions options;
  options.argv = args;
  options.exit_on_signals = true;
#if DUZ_TEST_HOOKS
  options.test_log_path = test_setting("DUZIVUROVERI_TEST_LOG");
  options.instance_socket_path = test_setting("DUZIVUROVERI_TEST_INSTANCE_SOCKET");
#endif
  duz::core::run(duz::wiring::program_run_options(duz::framework::gtk::gtk_host(options)));
}
