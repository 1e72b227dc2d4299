#pragma once
// The file-system watch the configuration watcher keeps on the application folder: a small
// interface over the platform's notification API (linux/inotify_watch on this desktop), with a
// fake in the settings tests. The watch does not run a thread of its own: its owner blocks on it
// until the folder changes, and ends the wait with `interrupt` when it stops.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "util/clock.hpp"

namespace duz::settings {

// One change in the watched folder.
struct FolderEvent {
  // Renames (both the old and the new name), attribute changes and a finished write count as
  // modifications. Overflow: the system dropped events, so any file may have changed.
  enum class Kind { Created, Modified, Removed, Overflow, Other };
  Kind kind = Kind::Other;
  std::vector<std::string> names;  // file names inside the watched folder
};

// An event, or an error of the watch itself.
using FolderEventResult = tl::expected<FolderEvent, std::string>;
using FolderEventHandler = std::function<void(const FolderEventResult&)>;

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // Watches `folder` itself (not its subfolders). When `file_name` in it is a symbolic link, the
  // folder of the link's target is watched too, and changes of the target are reported under
  // `file_name`.
  virtual tl::expected<void, std::string> watch(const std::filesystem::path& folder, const std::string& file_name) = 0;
  // Waits for changes, at most `timeout` when one is given, and hands each to the handler, on
  // the calling thread. Returns at once, for this wait and every later one, after `interrupt`.
  virtual void wait_and_dispatch(std::optional<Duration> timeout) = 0;
  // Ends the wait in progress, from any thread; the watch is being given up.
  virtual void interrupt() = 0;
};

// Creates a watch that reports to `handler`; the error is the system's reason.
using FolderWatchFactory =
    std::function<tl::expected<std::unique_ptr<FolderWatch>, std::string>(FolderEventHandler handler)>;

}  // namespace duz::settings
