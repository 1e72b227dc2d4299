/*
 * Pastes the newest transcript from the settings neighbour through the shared delivery job, once
 * the sign-in gate is open. The command wraps that path and turns success into JSON null and
 * failure into its error text.
 */
#include "core/paste_last.hpp"

#include "core/delivery_route.hpp"
#include "core/events.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"

namespace duz::core {

namespace {
constexpr std::string_view kSignInMessage = "Entre na sua conta para usar o DuzivurOveri.";
}  // namespace

tl::expected<void, std::string> inject_last_transcript(const framework::AppHandle& app) {
  if (!app->state<AuthGateState>()->authenticated.load()) {
    (void)events::emit_event_unit(app, events::names::kAuthRequired);
    return tl::unexpected(std::string(kSignInMessage));
  }
  auto newest = app->state<services::Neighbours>()->settings->last_transcript_text();
  if (!newest) return tl::unexpected(newest.error());
  // The error case is gone by here, so this tests the inner optional: no stored text ends as
  // success before a delivery job starts.
  if (!*newest) return {};
  auto outcome = run_delivery_job(app, std::move(**newest), services::delivery_target::Foreground{});
  if (outcome.kind == services::InjectOutcome::Kind::Uncertain) return tl::unexpected(outcome.message);
  return {};
}

namespace commands {

CommandResult paste_last_transcript_command(const CommandContext& ctx) {
  if (auto done = inject_last_transcript(ctx.app); !done) return tl::unexpected(done.error());
  return json::Json(nullptr);
}

}  // namespace commands

}  // namespace duz::core
