/*
 * Asks the sound server for its sources and modules, then works out which ALSA hardware a source
 * records from. Each list query passes a small struct to a C callback, which appends entries to
 * the caller's result and signals the connection when the answer ends. Everything after the
 * queries reads that snapshot alone: endpoint_of follows a source's master chain down to an ALSA
 * device. PulseEndpointDirectory must be opened first, and its lookups then show the sources as
 * they were at that moment.
 */
#include "audio/linux/pulse_sources.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace duz::audio::linux {

namespace {

struct SourceQuery {
  PulseConnection* connection;
  PulseSources* out;
};

// PulseAudio calls this once per source and once more with a non-zero eol, negative on an error.
// The info belongs to the library and lasts only for the call, so its strings are copied.
void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol != 0 || !info) {
    q->connection->signal();
    return;
  }
  PulseSource s;
  s.index = info->index;
  s.name = info->name ? info->name : "";
  // Endpoints take their name from the description, so a source without one still gets a usable
  // name.
  s.description = info->description ? info->description : s.name;
  s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  s.rate = info->sample_spec.rate;
  s.channels = info->sample_spec.channels;
  // The library returns null for an invalid format, and a std::string must not be built from null.
  s.native_format = pa_sample_format_to_string(info->sample_spec.format) ? pa_sample_format_to_string(info->sample_spec.format) : "";
  s.driver = info->driver ? info->driver : "";
  s.owner_module = info->owner_module;
  if (info->proplist) {
    void* state = nullptr;
    // The iterator keeps its position in state, which must start as null. Values that are not text
    // come back as null from pa_proplist_gets and are left out.
    while (const char* key = pa_proplist_iterate(info->proplist, &state)) {
      if (const char* value = pa_proplist_gets(info->proplist, key)) s.properties[key] = value;
    }
  }
  q->out->sources.push_back(std::move(s));
}

// The server answers with a single call and no end marker, so this signals at once, even for a
// null info; the default name then stays empty.
void on_server(pa_context*, const pa_server_info* info, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (info && info->default_source_name) q->out->default_source = info->default_source_name;
  q->connection->signal();
}

struct ModuleQuery {
  PulseConnection* connection;
  std::vector<PulseModule>* out;
};

void on_module(pa_context*, const pa_module_info* info, int eol, void* userdata) {
  auto* q = static_cast<ModuleQuery*>(userdata);
  if (eol != 0 || !info) {
    q->connection->signal();
    return;
  }
  q->out->push_back(PulseModule{info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
}

// Accepts a value only when all of it is a decimal number that fits: "3" gives 3, while "", "-1",
// "2x" and an overflowing number give none.
std::optional<unsigned> number(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  unsigned v = 0;
  const auto* end = it->second.data() + it->second.size();
  auto [p, ec] = std::from_chars(it->second.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

tl::expected<PulseSources, LayerError> query_sources(PulseConnection& connection) {
  PulseSources out;
  SourceQuery q{&connection, &out};
  auto listed = connection.run([&] { return pa_context_get_source_info_list(connection.context(), on_source, &q); });
  if (!listed) return tl::unexpected(listed.error());
  // Asked after the list, so the default can name a source the list lacks;
  // default_capture_endpoint reports that case.
  auto server = connection.run([&] { return pa_context_get_server_info(connection.context(), on_server, &q); });
  if (!server) return tl::unexpected(server.error());
  return out;
}

tl::expected<std::vector<PulseModule>, LayerError> query_modules(PulseConnection& connection) {
  std::vector<PulseModule> out;
  ModuleQuery q{&connection, &out};
  auto listed = connection.run([&] { return pa_context_get_module_info_list(connection.context(), on_module, &q); });
  if (!listed) return tl::unexpected(listed.error());
  return out;
}

std::string alsa_device_of(const PulseSource& source) {
  auto api = source.properties.find("device.api");
  if (api == source.properties.end() || api->second != "alsa") return "";
  auto card = number(source.properties, "alsa.card");
  auto device = number(source.properties, "alsa.device");
  // Both numbers are needed: card 1 and device 0 give "hw:1,0". With either missing, the path
  // strings below are tried in order.
  if (card && device) return "hw:" + std::to_string(*card) + "," + std::to_string(*device);
  for (const char* key : {"api.alsa.path", "device.string"}) {
    auto it = source.properties.find(key);
    if (it != source.properties.end() && !it->second.empty()) return it->second;
  }
  return "";
}

// The returned pointers refer to `source` and to elements of `sources`, so both must outlive the
// result and the vector must not change meanwhile.
std::vector<const PulseSource*> master_chain(const PulseSources& sources, const PulseSource& source) {
  std::vector<const PulseSource*> chain{&source};
  for (;;) {
    auto master = chain.back()->properties.find("device.master_device");
    if (master == chain.back()->properties.end()) break;
    auto next = std::find_if(sources.sources.begin(), sources.sources.end(),
                             [&](const PulseSource& s) { return s.name == master->second; });
    // Stops at a loop as well: if A names B and B names A, the chain is A, B. The test compares
    // addresses, so it relies on `source` being an element of `sources`.
    if (next == sources.sources.end() || std::find(chain.begin(), chain.end(), &*next) != chain.end()) break;
    chain.push_back(&*next);
  }
  return chain;
}

CaptureEndpoint endpoint_of(const PulseSources& sources, const PulseSource& source) {
  CaptureEndpoint endpoint{source.description, "", false, source.rate, source.channels, source.name};
  for (const PulseSource* beneath : master_chain(sources, source)) {
    if (beneath->monitor) break;
    if (std::string device = alsa_device_of(*beneath); !device.empty()) {
      endpoint.address = std::move(device);
      // A 16 kHz mono filter over a 48 kHz stereo device therefore yields 48000 and 2, while name
      // and id stay the filter's.
      endpoint.sample_rate = beneath->rate;
      endpoint.channels = beneath->channels;
      break;
    }
  }
  return endpoint;
}

tl::expected<void, std::string> PulseEndpointDirectory::open() {
  auto connection = PulseConnection::connect("velmora-devices");
  if (!connection) return tl::unexpected(connection.error().text());
  auto sources = query_sources(**connection);
  if (!sources) return tl::unexpected(sources.error().text());
  // Replaced only after both steps succeeded, so a failed open leaves an earlier connection and
  // snapshot in place.
  connection_ = std::move(*connection);
  sources_ = std::move(*sources);
  return {};
}

tl::expected<std::vector<tl::expected<CaptureEndpoint, std::string>>, std::string>
PulseEndpointDirectory::active_capture_endpoints() {
  std::vector<tl::expected<CaptureEndpoint, std::string>> out;
  for (const auto& s : sources_.sources) {
    if (!s.monitor) out.emplace_back(endpoint_of(sources_, s));
  }
  return out;
}

// Monitors are not filtered out here, unlike in the active list; a default that is a monitor gets
// an endpoint with an empty address.
tl::expected<CaptureEndpoint, std::string> PulseEndpointDirectory::default_capture_endpoint() {
  if (sources_.default_source.empty()) return tl::unexpected(std::string("the sound server has no default source"));
  for (const auto& s : sources_.sources) {
    if (s.name == sources_.default_source) return endpoint_of(sources_, s);
  }
  return tl::unexpected(fmt::format("the default source '{}' is gone", sources_.default_source));
}

}  // namespace duz::audio::linux
