// Preloaded into the program: the indicator library's own request for the session bus is
// answered only after its watch on the tray host's name has reported. That is the order a
// loaded machine can produce by chance (the bus connection slow, the host already on the
// bus), made certain. GLib's own calls bind inside libgio and never come through here.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool from_indicator(void* return_address) {
  Dl_info info{};
  return dladdr(return_address, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator");
}

using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
using WatchName = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                            GBusNameVanishedCallback, gpointer, GDestroyNotify);

BusGet real_bus_get() { return reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get")); }

struct HeldGet {
  GBusType type;
  GCancellable* cancellable;
  GAsyncReadyCallback callback;
  gpointer data;
};

// Only the first request is held: a second indicator finds the bus as a settled one would.
bool released = false;
std::vector<HeldGet> held;

void release() {
  if (released) return;
  released = true;
  for (const auto& h : held) real_bus_get()(h.type, h.cancellable, h.callback, h.data);
  held.clear();
}

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify destroy;
};

// The web processes the program starts need none of this.
__attribute__((constructor)) void only_in_the_program() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                      GAsyncReadyCallback callback, gpointer data) {
  if (!released && from_indicator(__builtin_return_address(0))) {
    held.push_back({type, cancellable, callback, data});
    return;
  }
  real_bus_get()(type, cancellable, callback, data);
}

__attribute__((visibility("default"))) guint g_bus_watch_name(GBusType type, const gchar* name,
                                                              GBusNameWatcherFlags flags,
                                                              GBusNameAppearedCallback appeared,
                                                              GBusNameVanishedCallback vanished, gpointer data,
                                                              GDestroyNotify destroy) {
  auto real = reinterpret_cast<WatchName>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (!from_indicator(__builtin_return_address(0))) return real(type, name, flags, appeared, vanished, data, destroy);
  auto* watch = new Watch{appeared, vanished, data, destroy};
  return real(
      type, name, flags,
      [](GDBusConnection* bus, const gchar* n, const gchar* owner, gpointer w) {
        auto* self = static_cast<Watch*>(w);
        if (self->appeared) self->appeared(bus, n, owner, self->data);
        release();
      },
      [](GDBusConnection* bus, const gchar* n, gpointer w) {
        auto* self = static_cast<Watch*>(w);
        if (self->vanished) self->vanished(bus, n, self->data);
        release();
      },
      watch,
      [](gpointer w) {
        auto* self = static_cast<Watch*>(w);
        if (self->destroy) self->destroy(self->data);
        delete self;
      });
}

}  // extern "C"
