/*
 * Collects the sound server's processing for one capture device and writes it to the log. The data
 * goes one way: open_directory gives a snapshot, find_capture_endpoint picks the endpoint in it,
 * effects_of lists its raw effects and capture_effect_name turns them into report entries. Errors
 * travel back as text as far as log_capture_effects, which turns them into a log line.
 * spawn_effects_probe runs all of this on a detached thread, so the thread owns its source and
 * device name and shares no state with the caller.
 */
#include "audio/effects.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include "util/log.hpp"

namespace duz::audio {

// Matches the whole string, case included. The returned view points into static storage, so it
// stays valid after the call.
std::optional<std::string_view> capture_effect_type_name(std::string_view type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNames{{
      {"echo-cancel", "acoustic echo cancellation"},
      {"noise-suppression", "noise suppression"},
      {"gain-control", "automatic gain control"},
      {"beamforming", "beamforming"},
  }};
  for (const auto& [key, name] : kNames) {
    if (key == type) return name;
  }
  return std::nullopt;
}

std::vector<CaptureEffect> capture_effect_name(const std::vector<EndpointEffect>& effects) {
  std::vector<CaptureEffect> out;
  out.reserve(effects.size());
  // An effect of unknown type is kept without a name, so the report has as many entries as the
  // backend listed. For example, "echo-cancel" gets "acoustic echo cancellation", while "foo" gets
  // none and is logged as <vendor-specific>.
  for (const auto& e : effects) {
    auto name = capture_effect_type_name(e.type);
    out.push_back(CaptureEffect{e.id, name ? std::optional<std::string>(std::string(*name)) : std::nullopt, e.state_on,
                                e.settable});
  }
  return out;
}

tl::expected<CaptureEffectsReport, std::string> query_capture_effects(CaptureEffectsSource& source,
                                                                      std::string_view device) {
  auto directory = source.open_directory();
  if (!directory) return tl::unexpected(fmt::format("device enumerator unavailable: {}", directory.error()));
  // A missing named device is no error here: the default endpoint is reported instead.
  auto endpoint = find_capture_endpoint(**directory, device);
  if (!endpoint) return tl::unexpected(endpoint.error());
  // The endpoint is looked up in the directory object it came from, which lives until the report
  // is built.
  auto effects = (*directory)->effects_of(*endpoint);
  if (!effects) return tl::unexpected(effects.error());
  return CaptureEffectsReport{endpoint->name, endpoint->matched, capture_effect_name(*effects)};
}

void log_capture_effects(CaptureEffectsSource& source, std::string_view device) {
  auto report = query_capture_effects(source, device);
  if (!report) {
    DUZ_INFO(kEffectsTarget, "capture effects unavailable: {}", report.error());
    return;
  }
  // The count comes first, so a device without effects still leaves one line, with count=0.
  DUZ_INFO(kEffectsTarget, "capture effects: device={} ({}) count={}", report->name,
           report->matched ? "configured" : "fell back to the default endpoint", report->effects.size());
  for (const auto& e : report->effects) {
    DUZ_INFO(kEffectsTarget, "capture effect: {} state={} settable={} id={}", e.name.value_or("<vendor-specific>"),
             e.state_on ? "ON" : "off", e.settable, e.id);
  }
}

void effects_probe_thread_main(std::shared_ptr<CaptureEffectsSource> source, std::string device) {
  // Only a log line depends on the probe: what it throws must not end the process.
  try {
    // A null source ends the thread without a log line.
    if (source) log_capture_effects(*source, device);
  } catch (const std::exception& e) {
    DUZ_INFO(kEffectsTarget, "capture effects unavailable: {}", e.what());
  } catch (...) {
    DUZ_INFO(kEffectsTarget, "capture effects unavailable: unknown exception");
  }
}

void spawn_effects_probe(std::shared_ptr<CaptureEffectsSource> source, std::string device) {
  try {
    // The arguments are moved into the new thread's own storage before detach, so the caller may
    // return at once. std::thread reports a failed start by throwing std::system_error.
    std::thread(effects_probe_thread_main, std::move(source), std::move(device)).detach();
  } catch (const std::system_error& e) {
    DUZ_WARN(kEffectsTarget, "capture effects unavailable: {}", e.what());
  }
}

}  // namespace duz::audio
