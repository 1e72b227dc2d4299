#pragma once
// A client for integration tests: starts the test build of the program on the headless host
// with a private environment, talks to it over its test bridge, and stops it.
//
//   auto child = duz::testing::BridgeClient::start();          // or start(options)
//   ASSERT_TRUE(child) << child.error();
//   auto answer = (*child)->invoke("get_config", "dashboard");  // ok value, or the error text
//   auto windows = (*child)->host("windows");
//   auto event = (*child)->wait_event("auth:changed");         // pushed events, in order
//   int status = (*child)->stop();                              // SIGTERM, then the exit status
//   std::string log = (*child)->stderr_text();                  // everything the child logged
//
// The child gets fresh XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR
// folders under one temporary folder (removed when the client is destroyed), its bridge socket
// there (DUZIVUROVERI_TEST_BRIDGE), standard input from /dev/null and standard error in a file.
// DUZIVUROVERI_LOG and DUZIVUROVERI_LOG_STYLE are removed from its environment unless the
// options set them, and DUZIVUROVERI_TEST_KEYRING is "memory" (an in-memory credential store)
// unless the options set it ("" selects the real Secret Service store). The program file is the one CMake built (DUZ_PROGRAM_PATH), unless
// `program` names another.
//
// Failures of the bridge itself (no answer in time, the child gone) are errors starting with
// "bridge: ", so that a test can tell them from a command's own error text.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace duz::testing {

using Json = nlohmann::ordered_json;
using Answer = tl::expected<Json, std::string>;

struct ChildOptions {
  std::vector<std::string> args = {"--headless"};
  // Variables set for the child (after the private folders, so they may override them).
  std::map<std::string, std::string> env;
  std::optional<std::string> program;
  std::chrono::milliseconds start_timeout{10000};
  std::chrono::milliseconds answer_timeout{10000};
};

struct PushedEvent {
  std::string name;
  Json payload;
  std::optional<std::string> to;
};

class BridgeClient {
 public:
  // Starts the child and waits until its bridge accepts a connection.
  static tl::expected<std::unique_ptr<BridgeClient>, std::string> start(ChildOptions options = {});
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // Calls a command as `window` with a JSON object of arguments.
  Answer invoke(const std::string& name, const std::string& window, const Json& args = Json::object());
  // Calls a command with a raw byte body.
  Answer invoke_bytes(const std::string& name, const std::string& window, const std::vector<std::uint8_t>& bytes);
  // A host request ({"host": op} with the extra keys of `fields`).
  Answer host(const std::string& op, const Json& fields = Json::object());
  // Sends one raw line (for protocol tests) and waits for the answer carrying `id`.
  Answer request(Json request);

  // Every event pushed so far, in order.
  std::vector<PushedEvent> events() const;
  // The first pushed event named `name` after the first `skip` of that name.
  std::optional<PushedEvent> wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                        std::size_t skip = 0);

  // What the child wrote to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error holds `needle`.
  bool wait_stderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Sends SIGTERM and answers the exit status (or -1 when killed after the time-out).
  int stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the child to end by itself; the exit status, or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool running() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  int pid() const { return pid_; }

 private:
  BridgeClient() = default;
  void read_loop();
  Answer send(Json request);

  std::filesystem::path root_;
  std::filesystem::path stderr_path_;
  int pid_ = -1;
  std::optional<int> status_;
  int fd_ = -1;
  std::chrono::milliseconds answer_timeout_{10000};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Json> answers_;  // by dumped id
  std::vector<PushedEvent> events_;
  bool closed_ = false;
  std::int64_t next_id_ = 1;
};

}  // namespace duz::testing
