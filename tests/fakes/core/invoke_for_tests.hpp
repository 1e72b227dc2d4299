/*
 * Runs one command through the application and turns its callback answer into a blocking return
 * value, so a test reads like a plain call. The responder and the waiting thread share one
 * optional answer, guarded by a mutex and signalled through a condition variable. A separate
 * helper picks arguments by command name.
 */
#pragma once
// Test helpers for driving the command surface of an application in the same process.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "framework/app.hpp"
#include "util/json.hpp"

namespace duz::core::fakes {

// Invokes `name` as the window `window` and waits (10 s at most) for its answer.
inline tl::expected<json::Json, std::string> invoke_and_wait(framework::Application& app, const std::string& name,
                                                             const std::string& window, framework::Payload payload) {
  using Answer = tl::expected<json::Json, std::string>;
  std::mutex m;
  std::condition_variable cv;
  std::optional<Answer> answer;
  // The mutex is not held during this call, so a command that answers before invoke returns can
  // still take it in the responder.
  app.invoke(framework::Invocation{name, std::move(payload), window, framework::Responder([&](Answer a) {
                                     std::lock_guard lock(m);
                                     answer = std::move(a);
                                     cv.notify_all();
                                   })});
  std::unique_lock lock(m);
  // The predicate sees an answer that came before the wait began, and keeps a spurious wake-up
  // from ending the wait early.
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
  if (!answer) return tl::unexpected(std::string("no answer"));
  return *answer;
}

// Arguments that pass extraction for every command that declares some.
inline json::Json valid_args(std::string_view command) {
  using json::Json;
  if (command == "set_config") {
    return Json{{"config", Json::array({"pt", "Ctrl+Win", true, false, "default", "cloud", "base.en",
                                        "gpt-4o-mini-transcribe", "balanced", "ptt"})}};
  }
  if (command == "auth_changed") return Json{{"authenticated", true}};
  if (command == "auth_set_token") return Json{{"token", "t"}};
  if (command == "set_pill_frame") return Json{{"width", 10}, {"height", 10}, {"x", 0}, {"y", 0}};
  if (command == "provider_key_set") return Json{{"provider", "openai"}, {"key", "k"}};
  if (command == "provider_key_has" || command == "provider_key_clear") return Json{{"provider", "openai"}};
  if (command == "delete_local_model" || command == "download_local_model") return Json{{"modelId", "base.en"}};
  if (command == "set_pill_hit_regions") return Json{{"regions", Json::array()}};
  if (command == "history_daily_totals") return Json{{"days", 7}};
  if (command == "set_telemetry_consent") return Json{{"granted", true}};
  if (command == "set_pill_dismiss_armed") return Json{{"armed", false}};
  // A command not named above gets an empty object, so a new command that declares arguments needs
  // its own line here.
  return Json::object();
}

}  // namespace duz::core::fakes
