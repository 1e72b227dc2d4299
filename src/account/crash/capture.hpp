#pragma once
// Native crash capture. While a crash client is bound, handlers of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT write one file per crash into the crash folder (the signal, the faulting
// address, the return addresses of the crashing thread and the process's memory map) with
// async-signal-safe calls only, then restore the default action and raise the signal again, so
// the process still dies by it. The next start turns each file into one event.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace duz::account::crash {

// A crash file holds at most 64 return addresses and the process's memory map: anything
// larger is no crash file of ours. One start sends the newest few; the rest are dropped.
inline constexpr std::size_t kMaxCrashFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxCrashReportsPerStart = 10;

// $XDG_CACHE_HOME/<identifier>/crashes (XDG_CACHE_HOME when absolute, else ~/.cache).
tl::expected<std::filesystem::path, std::string> crash_folder();

// Installs the handlers writing into `folder` (created when missing); replaces an earlier
// installation.
tl::expected<void, std::string> install_crash_handlers(const std::filesystem::path& folder);
// Puts back the actions that were in place before the installation.
void remove_crash_handlers();
bool crash_handlers_installed();

// "SIGSEGV", ...; "SIG<n>" for another number.
std::string signal_name(int signal);

struct CrashFile {
  int signal = 0;
  std::uint64_t address = 0;
  std::vector<std::uint64_t> frames;  // innermost first
  std::string maps;
};

// The contents of a crash file; the error says why it is none.
tl::expected<CrashFile, std::string> parse_crash_file(std::string_view text);
// The entries of `folder` named like crash files, oldest name first (nothing is opened).
std::vector<std::filesystem::path> pending_crash_files(const std::filesystem::path& folder);

// Empties `folder` of its crash files: the newest `share` of them are read (regular files of
// at most kMaxCrashFileBytes, links followed only inside the folder, never blocking) and each
// crash handed to `take`; every entry is deleted, read or not. Answers what was dropped unsent
// (counts and reasons, "" when nothing was), entries beyond `share` included.
std::string take_pending_crashes(const std::filesystem::path& folder, std::size_t share,
                                 const std::function<void(CrashFile)>& take);

// The event of one crash: level "fatal", platform "native", one exception whose type is the
// signal's name and whose mechanism is "signalhandler", the frames outermost first, and the
// mapped program images as debug images.
json::Json crash_event(const CrashFile& crash);

}  // namespace duz::account::crash
