#pragma once
// The folder watch on Linux's inotify. Non-recursive. A creation, a modification, an attribute
// change, a finished write and both halves of a rename are reported with the file's name; a
// removal as Removed; a queue overflow (the kernel dropped events) as Overflow. When the
// watched file is a symbolic link, the folder of its target (as resolved when the watch
// starts) is watched too, and only the target's own changes there are reported, under the
// link's name. A wait blocks on the inotify descriptor and an event descriptor beside it, which
// `interrupt` makes readable.
#include <memory>

#include "settings/folder_watch.hpp"

namespace duz::settings {

tl::expected<std::unique_ptr<FolderWatch>, std::string> make_inotify_watch(FolderEventHandler handler);

}  // namespace duz::settings
