#pragma once
// The desktop host: GTK 3 windows holding WebKitGTK web views, pages from the program's own
// URI scheme, one message handler per page for calls and replies, events handed to the pages
// in order, and the framework services on the Linux desktop (single instance over a Unix
// socket in the user's runtime folder, deep links, the default URL handler, libnotify,
// process exit and restart, key-value store files).
//
// The loop never spins: with nothing to do it sleeps in the GLib main loop, and work from
// other threads wakes it through one idle source per batch.
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"

namespace duz::framework::gtk {

struct GtkHostOptions {
  // The program's command line, program path first (deep links at start; restart).
  std::vector<std::string> argv;
  // End the loop (code 0) on SIGINT, SIGTERM or SIGHUP.
  bool exit_on_signals = true;
  // Test builds: every event, page load and created window is appended to this file as one
  // JSON line, so that end-to-end tests can follow the program from outside.
  std::optional<std::string> test_log_path;
  // Test builds: where the single-instance socket lives (default: the user's runtime folder).
  std::optional<std::string> instance_socket_path;
};

// A host factory for `run`. A second start of the program hands its arguments to the running
// instance inside the factory and ends the process with status 0; when that fails, or
// something else occupies the instance socket's path, it prints why and ends with status 1.
HostFactory gtk_host(GtkHostOptions options);

}  // namespace duz::framework::gtk
