#pragma once
// What the core calls in the account, updates and crash-reporting subsystem: the update tasks
// and install, the plan-tier refresh and crash reporting. The records it shares through the
// managed-state store (AuthGateState, UpdaterState) are in core/shared_records.hpp.
// Tests use tests/fakes/core/fake_neighbours.hpp.
#include <chrono>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/json.hpp"

namespace duz::core::services {

class AccountService {
 public:
  virtual ~AccountService() = default;

  // Started by setup, never awaited: waits 30 s, then checks every 6 h.
  virtual void update_check_loop(framework::AppHandle app) = 0;
  // One check that is not user-initiated; returns at once.
  virtual void check_for_updates_once(framework::AppHandle app) = 0;
  // One check on the configured channel; blocking, run as a task. A user-initiated check
  // reports its outcome to the pages.
  virtual void check_for_updates(framework::AppHandle app, bool user_initiated) = 0;
  // The configured update channel changed (configuration watcher): drops an offer of the old
  // channel at once, then checks the new one as a task.
  virtual void update_channel_changed(framework::AppHandle app) = 0;
  // Body of "updater_install" (the window check is the command surface's); blocking, run as a
  // task. Answers null or the install's error text.
  virtual tl::expected<json::Json, std::string> updater_install(framework::AppHandle app) = 0;
  // Refreshes the plan tier; clears the sign-in gate when the service rejects the token.
  virtual void tier_refresh(framework::AppHandle app) = 0;

  // Crash reporting: set up once at setup; the client can be closed and detached.
  virtual void init_crash_reporting(framework::AppHandle app) = 0;
  virtual bool crash_client_bound() const = 0;
  virtual void close_crash_client(std::chrono::milliseconds timeout) = 0;
  virtual void detach_crash_client() = 0;
};

}  // namespace duz::core::services
