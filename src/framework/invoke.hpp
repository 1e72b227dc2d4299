#pragma once
// The invoke path: a page calls a command by name with a JSON object of named arguments
// (or a raw byte body); the host hands the call to the application's invoke handler as an
// Invocation, whose Responder is answered exactly once, from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "util/json.hpp"

namespace duz::framework {

using Bytes = std::vector<std::uint8_t>;

// A call's arguments: a JSON value (normally an object of named arguments) or raw bytes.
using Payload = std::variant<json::Json, Bytes>;

inline bool is_bytes(const Payload& payload) { return std::holds_alternative<Bytes>(payload); }

// Answers one call. The first answer counts; later answers are dropped. A Responder that is
// destroyed unanswered answers the call with an error, so that no page waits forever.
class Responder {
 public:
  using Sink = std::function<void(tl::expected<json::Json, std::string>)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(json::Json value);
  void reject(std::string error);
  void respond(tl::expected<json::Json, std::string> answer);
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Payload payload = json::Json::object();
  std::string window_label;  // label of the window that owns the calling webview
  Responder responder;
};

class Application;

// The application's handler: answers true when it took the call (it then answers the
// responder, at once or later, and may move the call away); false when the name is not one
// of its commands, and the framework answers "Command {} not found".
using InvokeHandler = std::function<bool(const std::shared_ptr<Application>& app, Invocation& call)>;

// The host's answer to a name that no handler knows.
std::string command_not_found(std::string_view name);

}  // namespace duz::framework
