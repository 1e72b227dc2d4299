// Program entry. The test build (DUZ_TEST_HOOKS) runs on the headless host with
// `--headless`, with the test bridge on the socket named by DUZIVUROVERI_TEST_BRIDGE when it
// is set; SIGINT and SIGTERM end it cleanly (the exit run event runs, status 0). The desktop
// window host is not built yet, so any other start says so and fails.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/run.hpp"
#include "wiring/wiring.hpp"

#if DUZ_TEST_HOOKS
#include "framework/headless/headless_app.hpp"
#endif

namespace {

int no_window_host() {
  std::fputs("duzivuroveri: no window host is built into this program yet", stderr);
#if DUZ_TEST_HOOKS
  std::fputs(" (the test build runs with --headless)", stderr);
#endif
  std::fputs(".\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
#if DUZ_TEST_HOOKS
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--headless") headless = true;
  }
  if (!headless) return no_window_host();

  // Block the stop signals in every thread before any starts; the host waits for them on a
  // thread of its own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  duz::framework::headless::HeadlessOptions options;
  options.exit_on_signals = true;
  if (const char* bridge = std::getenv("DUZIVUROVERI_TEST_BRIDGE"); bridge && *bridge) options.bridge_path = bridge;
  duz::core::run(duz::wiring::program_run_options(duz::framework::headless::headless_host(options)));
#else
  (void)argc;
  (void)argv;
  return no_window_host();
#endif
}
