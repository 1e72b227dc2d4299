#pragma once
// What the settings and history bridge tests share: a configuration home of the test's own
// (so that files can be laid out before the child starts and read after it stopped), and a
// child started on it with the in-memory credential store.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "bridge_client.hpp"

namespace duz::testing {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "duz-settings-home-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
    EXPECT_FALSE(path_.empty());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const fs::path& path() const { return path_; }
  // The program's own application folder and the legacy one beside it.
  fs::path app_folder() const { return path_ / DUZ_IDENTIFIER; }
  fs::path legacy_folder() const { return path_ / DUZ_LEGACY_IDENTIFIER; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A child whose XDG_CONFIG_HOME is `home`, with the in-memory credential store and the extra
// variables of `options`. Null (and a test failure) when it does not start.
inline std::unique_ptr<BridgeClient> start_settings_child(const TempHome& home, ChildOptions options = {}) {
  options.env["XDG_CONFIG_HOME"] = home.path().string();
  options.env.emplace("DUZIVUROVERI_TEST_KEYRING", "memory");
  auto child = BridgeClient::start(std::move(options));
  if (!child) ADD_FAILURE() << child.error();
  return child ? std::move(*child) : nullptr;
}

}  // namespace duz::testing
