#pragma once
// The program's updater backend. The feed of a channel is one JSON object:
//   {"version": "0.1.6", "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// with the entry "linux-" + the machine name (uname -m); "signature" is the Base64 of the
// artefact's ".minisig" file, whose trusted comment names "version:<version>". The artefact is
// the program file itself (one ELF, pages embedded), written beside the running program and
// renamed over it.
#include <filesystem>
#include <memory>
#include <string>

#include "account/updater.hpp"
#include "util/clock.hpp"

namespace duz::account::linux {

inline constexpr std::uint64_t kMaxDownloadBytes = 256ull * 1024 * 1024;

// "linux-x86_64" on this machine.
std::string platform_key();

// The feed's release for `platform` when `rule` accepts it over `running`; the error names
// what is wrong with the feed.
tl::expected<std::optional<Release>, std::string> read_feed(std::string_view body, const UpdaterConfig& config,
                                                            std::string_view platform);

// Whether the bytes are an ELF executable for this machine; the error says why not.
tl::expected<void, std::string> check_elf_for_this_machine(std::string_view bytes);

// Writes `bytes` beside `program` (a temporary file: written, flushed to disk, mode 755), then
// renames it over `program`. On failure the program file is untouched and no temporary file
// is left behind.
tl::expected<void, std::string> replace_program_file(const std::filesystem::path& program, std::string_view bytes);

class ReleaseUpdater final : public UpdaterBackend {
 public:
  // `program`: the file to replace (the program file taken at start).
  ReleaseUpdater(std::filesystem::path program, std::shared_ptr<Clock> clock = system_clock());

  tl::expected<std::optional<Release>, std::string> check(const UpdaterConfig& config,
                                                          const WorkerStopFlag& cancel) override;
  tl::expected<std::string, std::string> download(const Release& release, const ChunkCallback& on_chunk,
                                                  const WorkerStopFlag& cancel) override;
  tl::expected<void, std::string> install(const Release& release, const std::string& bytes) override;

 private:
  std::filesystem::path program_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace duz::account::linux
