#pragma once
// The capture effects report: after every device opening, a short-lived thread logs the
// processing the sound server applies to that device (echo cancellation, noise suppression,
// gain control, ...). Diagnostic only: nothing is changed and nobody waits for it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "audio/raw_capture.hpp"

namespace duz::audio {

inline constexpr std::string_view kEffectsTarget = "vozozivorize_dod::audio::effects";

// One processing step as the backend finds it: `type` names the kind of processing
// ("echo-cancel", "noise-suppression", "gain-control", "beamforming", or anything else).
struct EndpointEffect {
  std::string type;
  std::string id;
  bool state_on = false;
  bool settable = false;
};

struct CaptureEffect {
  std::string id;
  std::optional<std::string> name;
  bool state_on = false;
  bool settable = false;
  bool operator==(const CaptureEffect&) const = default;
};

struct CaptureEffectsReport {
  std::string name;
  bool matched = false;
  std::vector<CaptureEffect> effects;
};

class EffectsDirectory : public EndpointDirectory {
 public:
  virtual tl::expected<std::vector<EndpointEffect>, std::string> effects_of(const CaptureEndpoint& endpoint) = 0;
};

class CaptureEffectsSource {
 public:
  virtual ~CaptureEffectsSource() = default;
  // A snapshot of the device directory with what it knows of each device's processing.
  virtual tl::expected<std::unique_ptr<EffectsDirectory>, std::string> open_directory() = 0;
};

// The names of the kinds of processing the program knows; none for any other.
std::optional<std::string_view> capture_effect_type_name(std::string_view type);
std::vector<CaptureEffect> capture_effect_name(const std::vector<EndpointEffect>& effects);

tl::expected<CaptureEffectsReport, std::string> query_capture_effects(CaptureEffectsSource& source,
                                                                      std::string_view device);
void log_capture_effects(CaptureEffectsSource& source, std::string_view device);
// The body of the unnamed, never-joined thread started after each opening.
void effects_probe_thread_main(std::shared_ptr<CaptureEffectsSource> source, std::string device);
// Starts that thread (detached); a failure to start is logged and otherwise ignored.
void spawn_effects_probe(std::shared_ptr<CaptureEffectsSource> source, std::string device);

}  // namespace duz::audio
