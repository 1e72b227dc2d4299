// The history commands of the dashboard, on "history.db" in the application folder.
#include "core/events.hpp"
#include "core/shared_records.hpp"
#include "settings/history.hpp"
#include "settings/paths.hpp"
#include "wiring/settings_wiring.hpp"

namespace duz::wiring {

namespace {

using core::commands::CommandContext;
using core::commands::CommandResult;

// The history of this user, dated by the core's clock (the one every other timer reads).
tl::expected<settings::HistoryStore, std::string> history_store(const CommandContext& context) {
  auto folder = settings::app_folder();
  if (!folder) return tl::unexpected(folder.error());
  return settings::HistoryStore(*folder, context.app->state<core::CoreClock>()->clock);
}

// Runs `body` on the call's history store, or answers why there is none.
template <typename Body>
CommandResult with_store(const CommandContext& context, Body&& body) {
  auto store = history_store(context);
  if (!store) return tl::unexpected(store.error());
  return body(*store);
}

}  // namespace

void wire_history(core::commands::CommandBodies& bodies) {
  bodies.history_get = [](const CommandContext& c, std::optional<std::int64_t> limit,
                          std::optional<std::int64_t> offset) {
    return with_store(c, [&](const settings::HistoryStore& s) { return settings::history_get(s, limit, offset); });
  };
  bodies.history_stats = [](const CommandContext& c) {
    return with_store(c, [](const settings::HistoryStore& s) { return settings::history_stats(s); });
  };
  bodies.history_daily_totals = [](const CommandContext& c, std::int64_t days) {
    return with_store(c, [&](const settings::HistoryStore& s) { return settings::history_daily_totals(s, days); });
  };
  bodies.history_clear = [](const CommandContext& c) {
    return with_store(c, [&](const settings::HistoryStore& s) {
      // A failed emit changes nothing in the answer: the rows are gone either way.
      return settings::history_clear(
          s, [app = c.app] { (void)core::events::emit_event_unit(app, core::events::names::kHistoryChanged); });
    });
  };
}

}  // namespace duz::wiring
