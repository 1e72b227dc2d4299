// Account, updates and crash reporting wired into the core: the core's AccountService over
// src/account, with the account side's host (the token, the store files, the sign-in gate and
// the pill, events, the updater's record, the configured channel, restart), and the bodies of
// the two consent commands. The one place where the account side meets the application handle.
#include <memory>

#include "account/host.hpp"
#include "account/linux/release_updater.hpp"
#include "account/plan.hpp"
#include "account/sentry_init.hpp"
#include "account/telemetry.hpp"
#include "account/updater.hpp"
#include "core/events.hpp"
#include "core/services/neighbours.hpp"
#include "core/shared_records.hpp"
#include "framework/program_file.hpp"
#include "settings/config.hpp"
#include "settings/config_store.hpp"
#include "transcription/managed.hpp"
#include "wiring/wiring.hpp"

namespace duz::wiring {
namespace {

namespace services = core::services;
using core::commands::CommandContext;
using core::commands::CommandResult;

// Answers the account side's requests out of the application handle. The service and the command
// bodies below build one on the stack for each call, so its two cached records need no lock; an
// instance shared between threads would.
class AppAccountHost final : public account::AccountHost {
 public:
  // The records are looked up when first used: crash reporting starts before setup registers
  // the sign-in gate.
  explicit AppAccountHost(framework::AppHandle app) : app_(std::move(app)) {}

  // Falls back to the system clock while no CoreClock is registered or its clock is null, which
  // lets callers that run early still get one.
  std::shared_ptr<Clock> clock() override {
    if (auto core_clock = app_->try_state<core::CoreClock>(); core_clock && core_clock->clock) return core_clock->clock;
    return system_clock();
  }
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    return app_->state<services::Neighbours>()->settings->read_account_token();
  }
  tl::expected<std::shared_ptr<settings::KeyValueStore>, std::string> open_store(std::string_view name) override {
    return settings::open_store(name);
  }
  core::AuthGateState& gate() override {
    // The cached pointer keeps the record alive, so the returned reference stays good for as long
    // as this host exists.
    if (!gate_) gate_ = app_->state<core::AuthGateState>();
    return *gate_;
  }
  void hide_pill() override {
    // Without a "main" window there is nothing to hide, and a failed hide is ignored.
    if (auto pill = app_->get_window("main")) (void)pill->hide();
  }
  void emit(std::string_view name, const json::Json& payload) override {
    (void)core::events::emit_event(app_, name, payload);
  }
  core::UpdaterState& updater_state() override {
    if (!updater_) updater_ = app_->state<core::UpdaterState>();
    return *updater_;
  }
  settings::UpdateChannel update_channel() override {
    auto config = app_->state<services::Neighbours>()->settings->load_config();
    // Anything but a readable config with the exact string "nightly" means Stable: a load error, a
    // missing key, a value of another type or an unknown name. The type is tested before the value
    // is read as a string.
    if (!config) return settings::UpdateChannel::Stable;
    auto channel = config->find("update_channel");
    if (channel != config->end() && channel->is_string() && channel->get<std::string>() == "nightly") {
      return settings::UpdateChannel::Nightly;
    }
    return settings::UpdateChannel::Stable;
  }
  void restart() override { app_->restart(); }

 private:
  framework::AppHandle app_;
  std::shared_ptr<core::AuthGateState> gate_;
  std::shared_ptr<core::UpdaterState> updater_;
};

// Holds the account side's long-lived objects, while hosts come and go with each call. It must be
// owned by a shared_ptr, as wire_account does, because check_for_updates_once calls
// shared_from_this().
class AccountServiceImpl final : public services::AccountService,
                                 public std::enable_shared_from_this<AccountServiceImpl> {
 public:
  AccountServiceImpl()
      : plan_(std::string(transcription::managed_base_url())),
        crash_({account::process_env, account::build_ingest_suffixes(), DUZ_VERSION, std::nullopt, {}}) {}

  void update_check_loop(framework::AppHandle app) override {
    // The host lives in this frame, so it lasts exactly as long as the loop runs on the calling
    // thread.
    AppAccountHost host(app);
    updater(app).update_check_loop(host);
  }
  void check_for_updates_once(framework::AppHandle app) override {
    // The task holds its own references to the service and the handle, so both outlive this call.
    // The false marks the check as not asked for by the user.
    spawn([self = shared_from_this(), app] { self->check_for_updates(app, false); });
  }
  void check_for_updates(framework::AppHandle app, bool user_initiated) override {
    AppAccountHost host(app);
    updater(app).check_for_updates(host, user_initiated);
  }
  // Called by the configuration watcher's thread: the withdrawal happens at once, the check
  // runs as a task.
  void update_channel_changed(framework::AppHandle app) override {
    AppAccountHost host(app);
    updater(app).channel_changed(host);
    // The handle can be given away here because host took its own copy.
    check_for_updates_once(std::move(app));
  }
  tl::expected<json::Json, std::string> updater_install(framework::AppHandle app) override {
    AppAccountHost host(app);
    return updater(app).updater_install(host);
  }
  void tier_refresh(framework::AppHandle app) override {
    AppAccountHost host(app);
    plan_.tier_refresh(host);
  }
  void init_crash_reporting(framework::AppHandle app) override {
    // The host is gone once this returns, so crash_.init must finish with it during the call.
    AppAccountHost host(app);
    crash_.init(host);
  }
  bool crash_client_bound() const override { return crash_.bound(); }
  void close_crash_client(std::chrono::milliseconds timeout) override { crash_.close(timeout); }
  void detach_crash_client() override { crash_.detach(); }

 private:
  // Built on first use, with the stable key of the application's context.
  account::Updater& updater(const framework::AppHandle& app) {
    // The update loop, spawned checks and the install command may all arrive here first from
    // different threads. One of them builds the updater while the others wait; if building throws,
    // the next call tries again. The handle passed on later calls is not used.
    std::call_once(updater_once_, [&] {
      auto backend = std::make_shared<account::linux::ReleaseUpdater>(framework::program_file().path,
                                                                       AppAccountHost(app).clock());
      updater_ = std::make_unique<account::Updater>(std::move(backend), app->context().updater.public_key,
                                                    std::string(DUZ_VERSION));
    });
    return *updater_;
  }

  account::PlanRefresher plan_;
  account::CrashReporting crash_;
  std::once_flag updater_once_;
  // Null until updater() has run, so reach it through that method and not directly.
  std::unique_ptr<account::Updater> updater_;
};

}  // namespace

// The same service object goes to the core's neighbours and into the consent command, so
// withdrawing consent acts on the very crash client that init_crash_reporting set up.
void wire_account(core::RunOptions& options, core::commands::CommandBodies& bodies) {
  auto service = std::make_shared<AccountServiceImpl>();
  options.neighbours.account = service;
  bodies.get_telemetry_consent = [](const CommandContext& c) -> CommandResult {
    AppAccountHost host(c.app);
    return json::Json(account::get_telemetry_consent(host));
  };
  // Captures the shared_ptr by value, since the body is called long after wire_account has
  // returned.
  bodies.set_telemetry_consent = [service](const CommandContext& c, bool granted) -> CommandResult {
    AppAccountHost host(c.app);
    // The callback closes the client, with a limit of two seconds, before detaching it. It
    // captures by reference, so it may only be called while set_telemetry_consent is still
    // running.
    auto stored = account::set_telemetry_consent(host, granted, [&] {
      service->close_crash_client(std::chrono::seconds(2));
      service->detach_crash_client();
    });
    if (!stored) return tl::unexpected(stored.error());
    // Success carries no data, so the command answers JSON null; a failure passes on the error
    // text.
    return json::Json(nullptr);
  };
}

}  // namespace duz::wiring
