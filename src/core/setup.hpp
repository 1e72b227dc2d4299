#pragma once
// The setup hook: run once on the main thread when the event loop is ready. It carries old
// data over, starts crash reporting, sets up the sign-in gate, starts the audio control
// thread and the long-lived workers, creates the dashboard window hidden, registers the
// dictation hotkey and the paste-last chord, starts the configuration watcher and registers
// the shared records those workers use. Failures are logged (and for the hotkey announced
// with "error"); only a thread that cannot be started ends the process. Always succeeds.
// Each of its 19 steps begins with the Debug record "setup: step {n} {what}" (target
// vozozivorize_dod::setup), the one way to see their order from outside.
#include "framework/app.hpp"

namespace duz::core {

framework::ServiceResult setup(const framework::AppHandle& app);

// Resets the once-per-process guards (crash reporting, paste-last chord) for tests.
void reset_setup_guards();

}  // namespace duz::core
