/*
 * Gives the settings tests a private place on disk and neighbours they can script. ConfigTest
 * points XDG_CONFIG_HOME at a fresh folder, forgets stores opened earlier and fills a context with
 * the real store, the start-at-login fake and a device list kept in the fixture. Tests cause
 * failures by setting the optional error fields and read the counters to see what was called. The
 * environment belongs to the whole process, so these helpers do not suit tests running on parallel
 * threads.
 */
#pragma once
// Shared pieces of the settings tests: a temporary folder that is the test's XDG_CONFIG_HOME,
// a start-at-login fake and a scripted capture device list.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/autostart.hpp"
#include "settings/config.hpp"
#include "settings/config_store.hpp"
#include "settings/paths.hpp"

namespace duz::settings::testing {

// Owns a randomly named folder and deletes it with its contents at the end. It cannot be copied,
// because the first copy to be destroyed would delete the folder under the other.
class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("duz-settings-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the text has been handed to the
  // file before the function returns.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::filesystem::path& file) {
  auto text = read_whole_file(file);
  // The marker lets a comparison fail with a readable text when the file could not be read.
  return text ? *text : std::string("<missing>");
}

// Sets (or, given nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because changing the variable may invalidate the pointer that getenv
    // returned. An empty old_ means the variable was not set, which the destructor restores by
    // unsetting it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The counters count attempts, including those that fail, while registered changes only on
// success.
class FakeAutostart final : public AutostartService {
 public:
  bool registered = false;
  int enables = 0;
  int disables = 0;
  std::optional<std::string> query_error, enable_error, disable_error;

  tl::expected<bool, std::string> is_enabled() override {
    if (query_error) return tl::unexpected(*query_error);
    return registered;
  }
  tl::expected<void, std::string> enable() override {
    ++enables;
    if (enable_error) return tl::unexpected(*enable_error);
    registered = true;
    return {};
  }
  tl::expected<void, std::string> disable() override {
    ++disables;
    if (disable_error) return tl::unexpected(*disable_error);
    registered = false;
    return {};
  }
};

// XDG_CONFIG_HOME points at a fresh folder for each test; stores opened before are forgotten.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_xdg_ = old;
    setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
    reset_stores_for_tests();
    autostart_ = std::make_shared<FakeAutostart>();
    context_.open_store = [] { return open_config_store(); };
    context_.autostart = autostart_;
    // Reads the fixture's fields at the time of the call, so a test can change the devices or the
    // error after SetUp. Failed enumerations are counted too.
    context_.capture_devices = [this]() -> tl::expected<std::vector<std::string>, std::string> {
      ++enumerations_;
      if (device_error_) return tl::unexpected(*device_error_);
      return devices_;
    };
  }
  void TearDown() override {
    reset_stores_for_tests();
    if (saved_xdg_) setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path config_file() const { return home_.path() / DUZ_IDENTIFIER / "config.json"; }
  void write_config(const std::string& text) { write_file(config_file(), text); }
  // Gives JSON null when the file is missing or unreadable: the marker "<missing>" from read_file
  // does not parse as JSON either.
  json::Json file_json() const {
    auto parsed = json::parse(read_file(config_file()));
    return parsed ? *parsed : json::Json();
  }

  TempFolder home_;
  std::optional<std::string> saved_xdg_;
  std::shared_ptr<FakeAutostart> autostart_;
  std::vector<std::string> devices_;
  std::optional<std::string> device_error_;
  int enumerations_ = 0;
  ConfigContext context_;
};

}  // namespace duz::settings::testing
