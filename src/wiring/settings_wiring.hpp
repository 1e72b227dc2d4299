#pragma once
// The pieces of the settings wiring that its two files share (settings_wiring.cpp: the
// settings neighbour, the configuration and credential commands and the test build's choices;
// history_wiring.cpp: the history commands).
#include <memory>

#include "core/commands/command_table.hpp"
#include "core/services/history.hpp"

namespace duz::wiring {

// Puts the bodies of "history_get", "history_stats", "history_daily_totals" and
// "history_clear" into `bodies`. Each reads "history.db" in the application folder, with the
// core's clock stamping and dating rows; "history_clear" announces "history:changed" to every
// window once the rows are gone.
void wire_history(core::commands::CommandBodies& bodies);

// The core's history neighbour on the same file and clock.
std::shared_ptr<core::services::HistoryService> history_service();

}  // namespace duz::wiring
