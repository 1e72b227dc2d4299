/*
 * Tests script this host, pass it to the code under test, then read back what that code did to it.
 * One mutex covers the token, the channel and the event list, so a test can change or read them
 * while a refresh runs on another thread; the two counters are atomic instead. The clock pointer
 * and the store error take no lock, so set them before a second thread uses the host.
 */
#pragma once
// An AccountHost for tests: store files in a temporary folder, a scripted account token and
// channel, the sign-in gate and the updater's record of its own, and a list of what was
// emitted, hidden and restarted.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "account/host.hpp"
#include "settings/config_store.hpp"

namespace duz::account::testing {

struct Emitted {
  std::string name;
  json::Json payload;
};

class FakeAccountHost final : public AccountHost {
 public:
  FakeAccountHost() {
    static std::atomic<int> n{0};
    // The process id keeps test processes running at once apart, and the counter keeps hosts
    // within one process apart: the second host of process 4321 gets duz-account-4321-1.
    folder_ = std::filesystem::temp_directory_path() /
              ("duz-account-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::create_directories(folder_);
    settings::reset_stores_for_tests();
  }
  ~FakeAccountHost() override {
    settings::reset_stores_for_tests();
    // The error_code form does not throw, so a folder that cannot be removed stays behind instead
    // of ending the process from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::shared_ptr<Clock> clock() override { return clock_; }
  tl::expected<std::optional<std::string>, std::string> read_account_token() override {
    std::lock_guard lock(mutex_);
    return token;
  }
  tl::expected<std::shared_ptr<settings::KeyValueStore>, std::string> open_store(std::string_view name) override {
    if (store_error) return tl::unexpected(*store_error);
    return settings::open_store_at(folder_ / std::string(name));
  }
  core::AuthGateState& gate() override { return gate_; }
  void hide_pill() override { hidden.fetch_add(1); }
  void emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(name), payload});
  }
  core::UpdaterState& updater_state() override { return updater_; }
  settings::UpdateChannel update_channel() override {
    std::lock_guard lock(mutex_);
    return channel;
  }
  void restart() override { restarts.fetch_add(1); }

  void set_token(tl::expected<std::optional<std::string>, std::string> t) {
    std::lock_guard lock(mutex_);
    token = std::move(t);
  }
  void set_channel(settings::UpdateChannel c) {
    std::lock_guard lock(mutex_);
    channel = c;
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    // emitted() takes the lock and returns a copy. Locking here as well would deadlock, since the
    // mutex is not recursive.
    for (const auto& e : emitted()) out.push_back(e.name);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }
  std::filesystem::path file(std::string_view name) const { return folder_ / std::string(name); }
  void use_clock(std::shared_ptr<Clock> c) { clock_ = std::move(c); }

  std::optional<std::string> store_error;
  std::atomic<int> hidden{0};
  std::atomic<int> restarts{0};

 private:
  mutable std::mutex mutex_;
  // Holds one of three outcomes of a read: a token, an empty optional for no token, or an error
  // for a failed read.
  tl::expected<std::optional<std::string>, std::string> token = std::optional<std::string>("tok-1");
  settings::UpdateChannel channel = settings::UpdateChannel::Stable;
  std::filesystem::path folder_;
  std::shared_ptr<Clock> clock_ = system_clock();
  // Starts open, so a test of the signed-out case has to clear authenticated itself.
  core::AuthGateState gate_{true};
  core::UpdaterState updater_;
  std::vector<Emitted> emitted_;
};

}  // namespace duz::account::testing
