/*
 * Runs outside text through the program's parsers and returns the first broken rule as text, or
 * nothing. Text that a parser refuses is no fault in itself. Results cast to void are not checked:
 * those calls matter only for crashes and sanitizer reports.
 */
#include "readers.hpp"

#include "framework/headless/test_bridge.hpp"
#include "settings/config.hpp"
#include "transcription/api.hpp"
#include "transcription/managed.hpp"
#include "util/json.hpp"

namespace duz::fuzz {

std::string read_configuration_file(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return {};
  // What the program writes back must read again as the same value.
  const std::string written = json::dump(*parsed);
  auto again = json::parse(written);
  if (!again) return "a written value does not read again: " + again.error();
  // Compares the written texts, so a change in key order or number format counts as a difference
  // too.
  if (json::dump(*again) != written) return "a written value reads back as another";
  // Other values, such as an array, end here: only an object is read as a settings record.
  if (!parsed->is_object()) return {};
  const settings::AppConfig config = settings::config_from_stored(*parsed);
  auto round = settings::config_from_argument(settings::config_to_json(config));
  if (!round) return "the record read from the file is refused as a set_config argument: " + round.error();
  (void)settings::config_from_argument(*parsed);
  return {};
}

std::string read_managed_answer(std::string_view body) {
  (void)transcription::parse_managed_ok(body);
  (void)transcription::parse_quota_envelope(body);
  (void)transcription::managed_error_from_status(402, body);
  return {};
}

std::string read_provider_answer(std::string_view body) {
  (void)transcription::parse_whisper_response(body);
  constexpr std::string_view kKey = "sk-abc0123456789xyz";
  // The scrubbing comes last, on the very text that would be shown. The check below can trip only
  // when the body carries this exact key.
  const std::string detail = transcription::scrub_secrets(transcription::provider_error_detail(body), kKey);
  if (detail.find(kKey) != std::string::npos) return "the key survives in the shown detail: " + detail;
  return {};
}

std::string read_bridge_line(std::string_view line) {
  auto request = framework::headless::parse_bridge_line(line);
  using Kind = framework::headless::BridgeRequest::Kind;
  if (request.kind == Kind::Refused && request.refusal.empty()) return "a refusal without a text";
  if (request.kind == Kind::Host && !request.host.is_object()) return "a host request that is not an object";
  return {};
}

}  // namespace duz::fuzz
