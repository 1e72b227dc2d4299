#pragma once
// The pieces of the settings wiring that its two files share (settings_wiring.cpp: the
// settings neighbour, the configuration and credential commands and the test build's choices;
// history_wiring.cpp: the history commands).
#include "core/commands/command_table.hpp"

namespace duz::wiring {

// Puts the bodies of "history_get", "history_stats", "history_daily_totals" and
// "history_clear" into `bodies`. Each reads "history.db" in the application folder, with the
// core's clock stamping and dating rows; "history_clear" announces "history:changed" to every
// window once the rows are gone.
void wire_history(core::commands::CommandBodies& bodies);

}  // namespace duz::wiring
