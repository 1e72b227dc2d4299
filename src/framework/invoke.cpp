/*
 * Delivers an answer through a sink held in shared state. resolve and reject both go through
 * respond, and replacing or destroying an unanswered Responder sends an error by the same route. A
 * default or moved-from Responder holds no state and stays silent.
 */
#include "framework/invoke.hpp"

#include <atomic>

#include <fmt/format.h>

#include "util/log.hpp"

namespace duz::framework {

namespace {
constexpr std::string_view kLog = "duz_framework";
}

struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered.load()) reject("the call was replaced before it was answered");
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && state_->sink && !state_->answered.load()) {
    DUZ_WARN(kLog, "a command ended without answering its call");
    respond(tl::unexpected(std::string("the command ended without an answer")));
  }
}

void Responder::resolve(json::Json value) { respond(std::move(value)); }

void Responder::reject(std::string error) { respond(tl::unexpected(std::move(error))); }

void Responder::respond(tl::expected<json::Json, std::string> answer) {
  if (!state_ || !state_->sink) return;
  // exchange sets the flag and reads its old value in one step, so when two threads answer
  // together, one reaches the sink and the other returns here.
  if (state_->answered.exchange(true)) return;
  state_->sink(std::move(answer));
}

bool Responder::answered() const { return state_ && state_->answered.load(); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace duz::framework
