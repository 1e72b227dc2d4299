#pragma once
// What the account, update and crash-reporting code needs of the running application: the
// account token, the store files, the sign-in gate and the pill, events to the pages, the
// updater's shared record, the configured update channel and process restart. The program's
// implementation is in src/wiring/account_wiring.cpp; tests use their own.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/shared_records.hpp"
#include "settings/config.hpp"
#include "settings/config_store.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace duz::account {

class AccountHost {
 public:
  virtual ~AccountHost() = default;

  virtual std::shared_ptr<Clock> clock() = 0;

  // The stored account token, none when no entry exists, or the credential store's error.
  virtual tl::expected<std::optional<std::string>, std::string> read_account_token() = 0;
  // A key-value store file of the application folder ("plan.json", "config.json").
  virtual tl::expected<std::shared_ptr<settings::KeyValueStore>, std::string> open_store(std::string_view name) = 0;

  virtual core::AuthGateState& gate() = 0;
  // Hides the pill window when it exists; a failure is ignored.
  virtual void hide_pill() = 0;
  // Emits an event to every page; a failure is ignored.
  virtual void emit(std::string_view name, const json::Json& payload) = 0;

  virtual core::UpdaterState& updater_state() = 0;
  // The configured channel, stable when the configuration cannot be read.
  virtual settings::UpdateChannel update_channel() = 0;
  // Ends the event loop (its exit run events are the clean-up a normal exit runs) and starts
  // the program file taken at start again with the same arguments.
  virtual void restart() = 0;
};

}  // namespace duz::account
