// The floor of the program's design: the least a GTK program with two WebKit views can cost,
// measured the same way as the program (bench/floor/side_by_side). Nothing of the program is
// linked in; what it shares with the program is the set of choices that decide the cost:
//   - two views related to each other, so one sandboxed web process serves both, each with its
//     own content manager and settings;
//   - the same web context settings (website data manager folders, sandbox, cache model, a
//     page scheme of its own) and, without a graphics processor, Mesa's rasteriser on one thread
//     (LP_NUM_THREADS=0), Skia's CPU rasteriser for the layers' content
//     (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1) and the opaque window painted without compositing;
//   - a clear, always-on-top popup of the pill's size beside an opaque undecorated window of the
//     dashboard's size.
// The clear window shows a capsule with twelve bars; they stand still until the program gets
// SIGUSR1, and move until SIGUSR2, drawn as the query of its page says (see kBarsPage). The
// opaque window shows a static page. Once both pages have loaded and both windows are mapped
// the program prints "ready" on its standard output.
//
//   floor_program [--draw dom|canvas] [--rate frame|timer|timer-frame] [--bars-size WxH] [--composite-page]
//                 [--events none|evaluate|function]
// (--composite-page: the opaque view composited even without a graphics processor, as the
// program did before it painted its dashboard without compositing there. --events: while the
// bars move, twenty level events a second go to the clear view the way the program sends its
// events, through a script world of the host's into a listener of the page's: `evaluate` as one
// script with the event in its text, `function` as one fixed function body with the event as
// its argument.)
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The pill's capsule while it records, with the waveform's bars: the same sizes, the same pulse
// and the same rule of writing only what changed. The level stays at silence, as on the
// program's silent virtual microphone. `draw=canvas` paints the bars on one canvas instead of
// twelve elements; `rate=timer` draws on a timer 33 ms after the last frame instead of on every
// animation frame, `rate=timer-frame` asks for an animation frame 25 ms after the last one.
constexpr std::string_view kBarsPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; background: transparent; overflow: hidden; }
.stage { position: absolute; left: 50%; top: 50%; transform: translate(-50%, -50%); }
.capsule { display: inline-flex; align-items: center; height: 32px; padding: 0 36px; background: #000;
           border: 1px solid #ffffff17; border-radius: 9999px; }
.bars { display: flex; align-items: center; justify-content: space-between; flex-shrink: 0; width: 62px; height: 17px; }
.bar { display: inline-block; width: 2.5px; height: 14px; border-radius: 2px; transform-origin: center;
       will-change: transform; background: var(--wf-color, #d8d8da); }
canvas { display: block; width: 62px; height: 17px; }
</style></head><body><div class="stage"><div class="capsule" id="capsule"></div></div><script>
"use strict";
const query = new URLSearchParams(location.search);
const canvasMode = query.get("draw") === "canvas";
const rate = query.get("rate") || "frame";
const PHASES = [0.0, 1.9, 3.4, 1.1, 3.9, 2.5, 0.7, 3.1, 1.6, 4.2, 2.1, 3.7];
const capsule = document.getElementById("capsule");
const bars = [];
let row, ctx;
if (canvasMode) {
  row = document.createElement("canvas");
  row.width = Math.round(62 * devicePixelRatio);
  row.height = Math.round(17 * devicePixelRatio);
  ctx = row.getContext("2d");
} else {
  row = document.createElement("span");
  row.className = "bars";
  for (let i = 0; i < 12; i++) {
    const bar = document.createElement("span");
    bar.className = "bar";
    row.appendChild(bar);
    bars.push(bar);
  }
}
capsule.appendChild(row);
const written = [];
let level = 0, t = 0, previous = null, handle = 0, colour = "";
function scales() {
  level = level + (0.08 - level) * 0.3;
  return PHASES.map((phase) => {
    const pulse = 0.5 + 0.5 * Math.sin(t * 5.5 + phase);
    return Math.min(1, Math.max(0.08, 0.14 + level * 0.3 + (0.08 + level * 0.6) * pulse));
  });
}
function frame(now) {
  const dt = previous === null ? 0 : Math.min(0.05, (now - previous) / 1000);
  previous = now;
  const s = scales();
  const c = "hsl(113, 0.0%, 85%)";
  if (canvasMode) {
    const k = devicePixelRatio, gap = (62 - 12 * 2.5) / 11;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, row.width, row.height);
    ctx.fillStyle = c;
    for (let i = 0; i < 12; i++) {
      const h = 14 * s[i];
      ctx.setTransform(k, 0, 0, k * s[i], k * i * (2.5 + gap), k * (8.5 - h / 2));
      ctx.beginPath();
      ctx.roundRect(0, 0, 2.5, 14, 1.25);
      ctx.fill();
    }
  } else {
    if (c !== colour) { colour = c; row.style.setProperty("--wf-color", c); }
    s.forEach((scale, i) => {
      const text = "translateY(0.00px) scaleY(" + scale.toFixed(3) + ")";
      if (written[i] === text) return;
      written[i] = text;
      bars[i].style.transform = text;
    });
  }
  t = (t + dt) % (200 * Math.PI);
  schedule();
}
function schedule() {
  if (rate === "timer") handle = setTimeout(() => frame(performance.now()), 33);
  else if (rate === "timer-frame") handle = setTimeout(() => { handle = requestAnimationFrame(frame); }, 25);
  else handle = requestAnimationFrame(frame);
}
window.floorBars = {
  start() { if (!handle) { previous = null; schedule(); } },
  stop() { clearTimeout(handle); cancelAnimationFrame(handle); handle = 0; },
};
frame(performance.now());
window.floorBars.stop();
</script></body></html>
)HTML";

// The host's world and the page's listener, as in the program: the host world turns the text
// into a DOM event, the page parses it and keeps the newest sample.
constexpr const char* kHostWorld = "floor-host";
constexpr const char* kHostWorldScript = R"JS((function () {
  var doc = document;
  window.__floorHost = Object.freeze({ event: function (text) {
    doc.dispatchEvent(new CustomEvent("floor-event", { detail: text }));
  } });
})();)JS";
constexpr const char* kPageListenerScript = R"JS((function () {
  document.addEventListener("floor-event", function (e) {
    if (typeof e.detail !== "string") return;
    try { window.floorLatest = JSON.parse(e.detail).payload; } catch (_) {}
  });
})();)JS";

constexpr std::string_view kStaticPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>
body { margin: 40px; font: 15px sans-serif; color: #1b1b1d; background: #f4f1ea; }
</style></head><body><h1>Floor</h1><p>A static page in the dashboard's window.</p></body></html>
)HTML";

struct Options {
  std::string draw = "dom";
  std::string rate = "frame";
  bool composite_page = false;  // the opaque view composited even without a graphics processor
  int bars_width = 144;
  int bars_height = 42;
  std::string events = "none";
};

struct Floor {
  Options options;
  WebKitWebView* bars = nullptr;
  WebKitWebView* page = nullptr;
  GtkWidget* bars_window = nullptr;
  GtkWidget* page_window = nullptr;
  int loaded = 0;
  bool announced = false;
  guint events_timer = 0;
  unsigned event_count = 0;
};

bool env_true(const char* value) {
  if (!value) return false;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

// The program's reading of the machine: software rendering without a render node this user may
// open, or when Mesa is told to render in software.
bool software_rendering() {
  if (env_true(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.filename().string().rfind("renderD", 0) == 0 && ::access(path.c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  std::string_view body = path.rfind("/bars", 0) == 0 ? kBarsPage : kStaticPage;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), "text/html");
  g_object_unref(stream);
}

void announce_when_ready(Floor& f) {
  if (f.announced || f.loaded < 2 || !gtk_widget_get_mapped(f.bars_window) || !gtk_widget_get_mapped(f.page_window)) {
    return;
  }
  f.announced = true;
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* f = static_cast<Floor*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  ++f->loaded;
  announce_when_ready(*f);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  announce_when_ready(*static_cast<Floor*>(data));
  return FALSE;
}

void run_script(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// One level event, shaped as the program's: a level that changes, a pitch that comes and goes.
gboolean send_event(gpointer data) {
  auto* f = static_cast<Floor*>(data);
  ++f->event_count;
  char payload[160];
  std::snprintf(payload, sizeof payload, R"({"event":"audio:telemetry","payload":{"rms":%.6f,"pitch_hz":%s,"confidence":%.4f}})",
                0.001 + (f->event_count % 7) * 0.0003, f->event_count % 3 ? "151.25" : "null",
                0.2 + (f->event_count % 5) * 0.1);
  if (f->options.events == "function") {
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "text", "s", payload);
    webkit_web_view_call_async_javascript_function(f->bars, "window.__floorHost && window.__floorHost.event(text);", -1,
                                                   g_variant_dict_end(&arguments), kHostWorld, nullptr, nullptr,
                                                   nullptr, nullptr);
  } else {
    // The event as a string literal inside the script, as the program writes it.
    std::string script = "window.__floorHost&&window.__floorHost.event(\"";
    for (const char* c = payload; *c; ++c) {
      if (*c == '"' || *c == '\\') script += '\\';
      script += *c;
    }
    script += "\");";
    webkit_web_view_evaluate_javascript(f->bars, script.c_str(), static_cast<gssize>(script.size()), kHostWorld,
                                        nullptr, nullptr, nullptr, nullptr);
  }
  return G_SOURCE_CONTINUE;
}

void add_event_scripts(WebKitWebView* view) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* host = webkit_user_script_new_for_world(kHostWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHostWorld,
                                                            nullptr, nullptr);
  WebKitUserScript* page = webkit_user_script_new(kPageListenerScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, host);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(host);
  webkit_user_script_unref(page);
}

WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* related, bool composited) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  if (!composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GObject* view = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                  content, "settings", settings, nullptr))
                          : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                  content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return WEBKIT_WEB_VIEW(view);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--draw" && next) {
      o.draw = argv[++i];
    } else if (a == "--rate" && next) {
      o.rate = argv[++i];
    } else if (a == "--composite-page") {
      o.composite_page = true;
    } else if (a == "--events" && next) {
      o.events = argv[++i];
    } else if (a == "--bars-size" && next) {
      if (std::sscanf(argv[++i], "%dx%d", &o.bars_width, &o.bars_height) != 2) return false;
    } else {
      return false;
    }
  }
  return (o.draw == "dom" || o.draw == "canvas") && (o.rate == "frame" || o.rate == "timer" || o.rate == "timer-frame") &&
         (o.events == "none" || o.events == "evaluate" || o.events == "function");
}

}  // namespace

int main(int argc, char** argv) {
  Floor f;
  if (!parse(argc, argv, f.options)) {
    std::fprintf(stderr,
                 "usage: floor_program [--draw dom|canvas] [--rate frame|timer|timer-frame] [--bars-size WxH] "
                 "[--composite-page] [--events none|evaluate|function]\n");
    return 2;
  }
  const bool software = software_rendering();
  // Before GTK starts and before the web process inherits the environment: the program's own
  // choices without a graphics processor (src/framework/gtk/page_painting.cpp).
  if (software && !std::getenv("LP_NUM_THREADS")) setenv("LP_NUM_THREADS", "0", 1);
  if (software && !std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
  gtk_init(&argc, &argv);

  char* folder = g_dir_make_tmp("duz-floor-XXXXXX", nullptr);
  std::string data = std::string(folder) + "/data", cache = std::string(folder) + "/cache";
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");

  // The clear window, like the pill: a popup with an RGBA visual, above the others.
  f.bars_window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_default_size(GTK_WINDOW(f.bars_window), f.options.bars_width, f.options.bars_height);
  gtk_window_set_keep_above(GTK_WINDOW(f.bars_window), TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(f.bars_window))) {
    gtk_widget_set_visual(f.bars_window, visual);
  }
  gtk_widget_set_app_paintable(f.bars_window, TRUE);
  f.bars = make_view(context, nullptr, true);
  if (f.options.events != "none") add_event_scripts(f.bars);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(f.bars, &clear);
  gtk_container_add(GTK_CONTAINER(f.bars_window), GTK_WIDGET(f.bars));
  gtk_window_move(GTK_WINDOW(f.bars_window), 932 - f.options.bars_width / 2, 952 - f.options.bars_height / 2);

  // The opaque window, like the dashboard: undecorated, its own background colour, painted
  // without compositing where there is no graphics processor.
  f.page_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(f.page_window), 1366, 860);
  gtk_window_set_decorated(GTK_WINDOW(f.page_window), FALSE);
  f.page = make_view(context, f.bars, !software || f.options.composite_page);
  GdkRGBA paper{0xF4 / 255.0, 0xF1 / 255.0, 0xEA / 255.0, 1};
  webkit_web_view_set_background_color(f.page, &paper);
  gtk_container_add(GTK_CONTAINER(f.page_window), GTK_WIDGET(f.page));

  for (WebKitWebView* view : {f.bars, f.page}) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &f);
  for (GtkWidget* window : {f.bars_window, f.page_window}) {
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &f);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  }
  std::string bars_uri = "floor://localhost/bars?draw=" + f.options.draw + "&rate=" + f.options.rate;
  webkit_web_view_load_uri(f.bars, bars_uri.c_str());
  webkit_web_view_load_uri(f.page, "floor://localhost/page");
  gtk_widget_show_all(f.page_window);
  gtk_widget_show_all(f.bars_window);

  g_unix_signal_add(SIGUSR1, [](gpointer data) -> gboolean {
    auto* f = static_cast<Floor*>(data);
    run_script(f->bars, "window.floorBars.start()");
    if (f->options.events != "none" && !f->events_timer) f->events_timer = g_timeout_add(50, send_event, f);
    return G_SOURCE_CONTINUE;
  }, &f);
  g_unix_signal_add(SIGUSR2, [](gpointer data) -> gboolean {
    auto* f = static_cast<Floor*>(data);
    run_script(f->bars, "window.floorBars.stop()");
    if (f->events_timer) g_source_remove(f->events_timer);
    f->events_timer = 0;
    return G_SOURCE_CONTINUE;
  }, &f);
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();

  g_object_unref(context);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  g_free(folder);
  return 0;
}
