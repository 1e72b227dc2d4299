#pragma once
// Small files the program keeps for itself (settings, the pages' stores): read only when they
// are regular files of a sane size, so that a FIFO or a link to a device can neither block nor
// flood the reader; replaced by rename after a flush to the disk, so that a crash or a kill
// never leaves half a file behind.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace duz::files {

// Writes `contents` to a temporary file beside `file` ("<name>.<pid>.tmp"), flushes it to the
// disk, renames it over `file` and flushes the folder, so that after a crash or a power cut
// the file holds either the old or the new contents; creates the parent folders when missing.
// A `file` that is a symbolic link is written through to its target, which stays a link (a
// user keeping dotfiles elsewhere relies on it). On failure `file` keeps what it held. The
// error names the file and the system's reason.
tl::expected<void, std::string> write_file_replacing(const std::filesystem::path& file, std::string_view contents);

// Removes the temporaries that write_file_replacing left beside `file` in a process that
// ended before its rename (killed mid-save). Temporaries of a process still running stay.
void remove_stale_temporaries(const std::filesystem::path& file);

// Settings files are small; anything larger is damage, not settings.
inline constexpr std::size_t kMaxSettingsFileBytes = 1024 * 1024;

// Reads a whole regular file of at most `max_bytes` (a symbolic link to one is followed). A
// FIFO, a device or a folder is refused without blocking ("not a regular file"), and so is a
// larger file ("larger than {max_bytes} bytes"); other errors are the system's reason.
tl::expected<std::string, std::string> read_whole_file(const std::filesystem::path& file,
                                                       std::size_t max_bytes = kMaxSettingsFileBytes);

// As read_whole_file, for a file of a folder the program keeps to itself (its crash files): a
// symbolic link is followed only while it stays inside `folder` ("a link out of its folder"
// otherwise), and nothing is opened before that is known.
tl::expected<std::string, std::string> read_file_in_folder(const std::filesystem::path& folder,
                                                           const std::filesystem::path& file, std::size_t max_bytes);

}  // namespace duz::files
