// The focus probe inside a GTK process whose accessibility bridge is live, as in the desktop
// host: the window thread keeps moving the focus and editing an entry (the bridge sends its
// events), while another thread probes this very window over and over, so the bridge also
// answers the probe's calls. A probe that shared the bridge's accessibility client would
// corrupt its heap within seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "desktop/focus_probe.hpp"
#include "fake_desktop.hpp"
#include "desktop/linux/atspi_probe.hpp"

// Xlib's macros (through GDK's X11 header) after the project's headers.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace duz::desktop::x11 {
namespace {

using fakes::eventually;
using SteadyClock = std::chrono::steady_clock;

struct Window {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* button = nullptr;
  int edits = 0;
};

// The focus moves, the entry's text changes and labels come and go: the bridge sends focus,
// text and children events all the time.
gboolean churn(gpointer data) {
  auto* w = static_cast<Window*>(data);
  ++w->edits;
  gtk_widget_grab_focus(w->edits % 2 ? w->button : w->entry);
  gtk_entry_set_text(GTK_ENTRY(w->entry), ("edit " + std::to_string(w->edits)).c_str());
  GtkWidget* box = gtk_widget_get_parent(w->entry);
  GtkWidget* extra = gtk_label_new(("extra " + std::to_string(w->edits)).c_str());
  gtk_box_pack_start(GTK_BOX(box), extra, FALSE, FALSE, 0);
  gtk_widget_show(extra);
  GList* kids = gtk_container_get_children(GTK_CONTAINER(box));
  if (g_list_length(kids) > 6) gtk_widget_destroy(GTK_WIDGET(g_list_nth_data(kids, 2)));
  g_list_free(kids);
  return G_SOURCE_CONTINUE;
}

// A probe from inside the window thread's loop, as a shortcut handler runs.
struct LoopProbe {
  AtspiFocusPlatform* focus;
  std::optional<tl::expected<TextTarget, std::string>> got;
  SteadyClock::duration took{};
};

gboolean probe_inside_the_loop(gpointer data) {
  auto* call = static_cast<LoopProbe*>(data);
  auto t0 = SteadyClock::now();
  call->got = probe_text_target(*call->focus, std::nullopt);
  call->took = SteadyClock::now() - t0;
  return G_SOURCE_REMOVE;
}

// GLib's criticals and warnings: a corrupted toolkit shows them before it crashes.
std::atomic<int> g_complaints{0};

GLogWriterOutput count_complaints(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) ++g_complaints;
  return g_log_writer_default(level, fields, n, data);
}

void pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = SteadyClock::now() + limit;
  while (!done() && SteadyClock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(ProbeBesideTheBridge, ProbesItsOwnWindowForSecondsWhileTheBridgeWorks) {
  g_log_set_writer_func(count_complaints, nullptr, nullptr);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Window w;
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 300, 120);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_container_add(GTK_CONTAINER(w.window), box);
  w.entry = gtk_entry_new();
  atk_object_set_name(gtk_widget_get_accessible(w.entry), "Own entry");
  w.button = gtk_button_new_with_label("Own button");
  gtk_box_pack_start(GTK_BOX(box), w.entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w.button, FALSE, FALSE, 0);
  gtk_widget_show_all(w.window);
  gtk_window_present(GTK_WINDOW(w.window));
  gtk_widget_grab_focus(w.entry);

  auto own = static_cast<WindowHandle>(GDK_WINDOW_XID(gtk_widget_get_window(w.window)));
  AtspiFocusPlatform focus(system_clock());
  std::atomic<bool> settled{false};
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0}, named{0}, refused{0}, wrong{0};
  std::string first_wrong;
  std::thread prober([&] {
    // First the bridge's tree must show the entry: then every later answer is checked.
    while (!stop && !settled) {
      auto got = probe_text_target(focus, std::nullopt);
      settled = got && got->name == "Own entry";
    }
    while (!stop) {
      auto got = probe_text_target(focus, std::nullopt);
      ++probes;
      bool ours = got && got->hwnd == own && got->process_id == static_cast<std::uint32_t>(::getpid());
      if (ours && got->name == "Own entry") {
        ++named;
      } else if (!got && got.error() == kNotEditable) {
        ++refused;
      } else if (wrong++ == 0) {
        first_wrong = got ? got->name : got.error();
      }
    }
  });

  pump_until([&] { return settled.load(); }, std::chrono::seconds(60));
  ASSERT_TRUE(settled) << "the probe never found the own entry through the bridge";

  // The window thread's own tree cannot answer while that thread waits for the answer: it is
  // refused at once instead of freezing the windows for the probe's time-out.
  LoopProbe inside{&focus, std::nullopt, {}};
  g_idle_add(probe_inside_the_loop, &inside);
  pump_until([&] { return inside.got.has_value(); }, std::chrono::seconds(10));
  ASSERT_TRUE(inside.got);
  ASSERT_FALSE(*inside.got);
  EXPECT_EQ(inside.got->error(), kNotEditable);
  EXPECT_LT(inside.took, std::chrono::milliseconds(400));

  guint source = g_timeout_add(5, churn, &w);
  auto started = SteadyClock::now();
  pump_until([&] { return probes >= 300 && SteadyClock::now() - started >= std::chrono::seconds(8); },
             std::chrono::seconds(90));
  g_source_remove(source);
  stop = true;
  // The prober may be waiting for this thread's bridge to answer: keep the loop running.
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    prober.join();
    joined = true;
  });
  pump_until([&] { return joined.load(); }, std::chrono::seconds(10));
  joiner.join();

  EXPECT_GE(probes, 300);
  EXPECT_GT(w.edits, 100) << "the window thread kept the bridge busy";
  EXPECT_GT(named, 0);
  EXPECT_GT(refused, 0) << "the button's focus is refused";
  EXPECT_EQ(wrong, 0) << first_wrong;
  EXPECT_EQ(g_complaints, 0) << "GLib reported criticals or warnings (see the test's output)";
  gtk_widget_destroy(w.window);
}

}  // namespace
}  // namespace duz::desktop::x11
