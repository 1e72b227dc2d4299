#pragma once
// Snapshots of the sound server's sources and modules, and the capture endpoints they make
// for raw capture and the effects report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "audio/linux/pulse_connection.hpp"
#include "audio/raw_capture.hpp"

namespace duz::audio::linux {

struct PulseSource {
  std::uint32_t index = 0;
  std::string name;         // the server's name ("alsa_input.usb-...")
  std::string description;  // what the user sees and settings store
  bool monitor = false;     // the monitor of an output: not an input device
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  std::string native_format;  // the source's own sample format ("s16le", ...)
  std::string driver;         // "module-alsa-card.c", "module-echo-cancel.c", ...
  std::uint32_t owner_module = PA_INVALID_INDEX;
  std::map<std::string, std::string> properties;
};

struct PulseSources {
  std::vector<PulseSource> sources;  // in the server's order
  std::string default_source;        // its name; empty when the server has none
};

tl::expected<PulseSources, LayerError> query_sources(PulseConnection& connection);

struct PulseModule {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};
tl::expected<std::vector<PulseModule>, LayerError> query_modules(PulseConnection& connection);

// The ALSA device behind a source: hw:CARD,DEVICE from its ALSA properties, else its ALSA
// device string; empty when the source is not an ALSA device.
std::string alsa_device_of(const PulseSource& source);

// `source` and the sources beneath it, nearest first: a filter source (echo cancellation, a
// noise filter, a remapping) names the source it processes in "device.master_device". Each
// source comes once; the walk ends at a source without a master or one not in `sources`.
std::vector<const PulseSource*> master_chain(const PulseSources& sources, const PulseSource& source);

// The capture endpoint of `source`, one of `sources`: its name, and the hardware of the first
// source down its master chain that is an ALSA device, with the rate and channels that source
// runs at (the source's own, and no address, when there is none). A monitor of an output ends
// the walk: it carries the output's card and is no capture hardware.
CaptureEndpoint endpoint_of(const PulseSources& sources, const PulseSource& source);

// The capture endpoints of a connection: the active non-monitor sources, and the default.
class PulseEndpointDirectory final : public EndpointDirectory {
 public:
  // Connects and takes one snapshot; the error is the server's text.
  tl::expected<void, std::string> open();
  const PulseSources& snapshot() const { return sources_; }
  PulseConnection* connection() const { return connection_.get(); }

  tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string> active_capture_endpoints() override;
  tl::expected<CaptureEndpoint, std::string> default_capture_endpoint() override;

 private:
  std::unique_ptr<PulseConnection> connection_;
  PulseSources sources_;
};

}  // namespace duz::audio::linux
