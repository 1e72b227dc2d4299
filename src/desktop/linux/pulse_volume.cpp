/*
 * Reads and sets a sink's channel volumes with PulseAudio's callback API, shaped into blocking
 * calls. Each public method opens a connection, starts an operation whose callback fills a Reply
 * on the caller's stack, and turns that Reply into a value or an error text. Reading takes two
 * requests, first for the default sink's name and then for that sink's volumes. Writing goes to
 * the sink named in the given DuckedVolume, even if the default has changed since it was read.
 */
#include "desktop/linux/pulse_volume.hpp"

#include <pulse/pulseaudio.h>

#include <fmt/format.h>

#include "audio/linux/pulse_connection.hpp"

namespace duz::desktop::linux {

namespace {

using audio::linux::PulseConnection;

constexpr const char* kThreadName = "velmora-duck";

// Reaches the callbacks as their void pointer, so it must outlive the operation. ok starts false:
// a callback that brings no result counts as a failure.
struct Reply {
  explicit Reply(PulseConnection* c) : connection(c) {}
  PulseConnection* connection;
  bool done = false;
  bool ok = false;
  std::string text;
  DuckedVolume volume;
};

std::string server_error(PulseConnection& c) { return pa_strerror(pa_context_errno(c.context())); }

tl::expected<std::unique_ptr<PulseConnection>, std::string> connect() {
  auto c = PulseConnection::connect(kThreadName);
  if (!c) return tl::unexpected(c.error().text());
  return std::move(*c);
}

// Runs one request whose callback fills `reply`; the error is the server's text.
tl::expected<void, std::string> request(PulseConnection& c, Reply& reply, const std::function<pa_operation*()>& start) {
  auto ran = c.run(start);
  if (!ran) return tl::unexpected(ran.error().text());
  // A text stored by the callback wins over the context's current error.
  if (!reply.ok) return tl::unexpected(reply.text.empty() ? server_error(c) : reply.text);
  return {};
}

class PulseVolumeControl final : public VolumeControl {
 public:
  tl::expected<DuckedVolume, std::string> default_output_volume() override {
    auto c = connect();
    if (!c) return tl::unexpected(c.error());
    Reply server{c->get()};
    auto info = request(**c, server, [&] {
      return pa_context_get_server_info(
          (*c)->context(),
          [](pa_context*, const pa_server_info* i, void* data) {
            auto* r = static_cast<Reply*>(data);
            if (i && i->default_sink_name && *i->default_sink_name) {
              r->ok = true;
              r->text = i->default_sink_name;
            }
            r->connection->signal();
          },
          &server);
    });
    if (!info) return tl::unexpected(info.error());
    if (!server.ok) return tl::unexpected(std::string(pa_strerror(PA_ERR_NOENTITY)));
    std::string sink = server.text;
    Reply reply{c->get()};
    auto read = request(**c, reply, [&] {
      return pa_context_get_sink_info_by_name(
          (*c)->context(), sink.c_str(),
          [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            auto* r = static_cast<Reply*>(data);
            // The callback runs once with the sink and eol 0, then once more with eol nonzero at
            // the end or on error. Only that last call signals. The info is valid only during the
            // callback, hence the copies.
            if (eol == 0 && i) {
              r->ok = true;
              r->volume.sink = i->name;
              r->volume.channels.assign(i->volume.values, i->volume.values + i->volume.channels);
            }
            if (eol != 0) r->connection->signal();
          },
          &reply);
    });
    if (!read) return tl::unexpected(read.error());
    return reply.volume;
  }

  tl::expected<void, std::string> set_output_volume(const DuckedVolume& volume) override {
    // pa_cvolume holds a fixed array of PA_CHANNELS_MAX values, so a longer list would overrun it.
    // The check also keeps the cast to eight bits below lossless.
    if (volume.channels.empty() || volume.channels.size() > PA_CHANNELS_MAX) {
      return tl::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    }
    pa_cvolume cv;
    pa_cvolume_init(&cv);
    cv.channels = static_cast<std::uint8_t>(volume.channels.size());
    for (std::size_t i = 0; i < volume.channels.size(); ++i) {
      // Above 100 % is kept as it was; only the server's own ceiling applies.
      cv.values[i] = std::min<pa_volume_t>(volume.channels[i], PA_VOLUME_MAX);
    }
    auto c = connect();
    if (!c) return tl::unexpected(c.error());
    Reply reply{c->get()};
    return request(**c, reply, [&] {
      return pa_context_set_sink_volume_by_name(
          (*c)->context(), volume.sink.c_str(), &cv,
          [](pa_context* ctx, int success, void* data) {
            auto* r = static_cast<Reply*>(data);
            r->ok = success != 0;
            // Read inside the callback, while the context's last error is still this operation's.
            if (!r->ok) r->text = pa_strerror(pa_context_errno(ctx));
            r->connection->signal();
          },
          &reply);
    });
  }
};

}  // namespace

std::shared_ptr<VolumeControl> make_pulse_volume_control() { return std::make_shared<PulseVolumeControl>(); }

}  // namespace duz::desktop::linux
