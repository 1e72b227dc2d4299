/*
 * Finds, fetches and installs a new program file. check reads the channel's feed into a Release,
 * download turns that Release into verified bytes, and install puts those bytes in place of the
 * program file, so each step works on the result of the one before. The Release carries the
 * configuration it was found with, and download takes the public key from there. Both transfers go
 * through fetch, which treats anything but a complete 2xx answer as an error.
 */
#include "account/linux/release_updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "account/minisign.hpp"
#include "transcription/http.hpp"

namespace duz::account::linux {

namespace {

constexpr std::chrono::seconds kFeedTimeout{30};
constexpr std::chrono::seconds kDownloadTimeout{900};

tl::expected<std::shared_ptr<transcription::HttpClient>, std::string> make_client(std::shared_ptr<Clock> clock,
                                                                                  Duration timeout) {
  transcription::HttpClientOptions options;
  options.total_timeout = timeout;
  options.clock = std::move(clock);
  return transcription::HttpClient::create(options);
}

std::string system_error(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// One GET to its whole answer; the error is `what` with why no complete 2xx answer arrived.
tl::expected<transcription::HttpResponse, std::string> fetch(const std::shared_ptr<Clock>& clock, Duration timeout,
                                                             transcription::HttpRequest request,
                                                             const WorkerStopFlag& cancel, std::string_view what) {
  // The time limit is part of the client's options, so each fetch makes a client of its own: 30
  // seconds in total for the feed, 900 for the program file.
  auto client = make_client(clock, timeout);
  if (!client) return tl::unexpected(client.error());
  auto response = (*client)->send(std::move(request), &cancel);
  if (!response) return tl::unexpected(fmt::format("{} could not be fetched: {}", what, response.error()));
  if (response->status < 200 || response->status > 299) {
    return tl::unexpected(fmt::format("{} answered {}", what, transcription::status_text(response->status)));
  }
  if (response->body_error) return tl::unexpected(fmt::format("{} could not be read: {}", what, *response->body_error));
  return std::move(*response);
}

}  // namespace

std::string platform_key() {
  struct utsname name {};
  if (::uname(&name) != 0) return "linux-unknown";
  return fmt::format("linux-{}", name.machine);
}

tl::expected<std::optional<Release>, std::string> read_feed(std::string_view body, const UpdaterConfig& config,
                                                            std::string_view platform) {
  auto feed = json::parse(body);
  if (!feed || !feed->is_object()) return tl::unexpected(std::string("the release feed is not a JSON object"));
  auto version_text = feed->find("version");
  if (version_text == feed->end() || !version_text->is_string()) {
    return tl::unexpected(std::string("the release feed names no version"));
  }
  auto offered = parse_version(version_text->get<std::string>());
  if (!offered) return tl::unexpected(fmt::format("the release feed's version is unusable: {}", offered.error()));
  auto platforms = feed->find("platforms");
  // Points into feed and stays null when platforms is absent, is not an object or holds no object
  // for this platform.
  const json::Json* entry = nullptr;
  if (platforms != feed->end() && platforms->is_object()) {
    if (auto e = platforms->find(std::string(platform)); e != platforms->end() && e->is_object()) entry = &*e;
  }
  if (entry == nullptr) return tl::unexpected(fmt::format("the release feed has no release for {}", platform));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return tl::unexpected(fmt::format("the release feed's entry for {} lacks its url or signature", platform));
  }
  auto running = parse_version(config.running_version);
  if (!running) return tl::unexpected(fmt::format("the running version is unusable: {}", running.error()));
  // A release the rule turns down is a success without a value, not an error. The entry was
  // checked before this, so a malformed one is reported even when there would be nothing to
  // install.
  if (!config.rule(*running, *offered)) return std::optional<Release>{};
  return std::optional<Release>(
      Release{version_text->get<std::string>(), url->get<std::string>(), signature->get<std::string>(), config});
}

tl::expected<void, std::string> check_elf_for_this_machine(std::string_view bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return tl::unexpected(std::string("the update is not a program file (no ELF header)"));
  }
  // Copied out because the bytes need not be aligned for the struct. The class and byte order are
  // single bytes and are tested first; e_machine and e_type span two bytes each and can be read
  // only once the byte order is known.
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return tl::unexpected(std::string("the update is not a 64-bit little-endian program"));
  }
#if defined(__x86_64__)
  constexpr Elf64_Half kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr Elf64_Half kMachine = EM_AARCH64;
#else
#error "no ELF machine value for this architecture"
#endif
  if (header.e_machine != kMachine) return tl::unexpected(std::string("the update is a program for another machine"));
  // Position-independent executables carry ET_DYN, so both types are accepted.
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return tl::unexpected(std::string("the update is not an executable program"));
  }
  return {};
}

tl::expected<void, std::string> replace_program_file(const std::filesystem::path& program, std::string_view bytes) {
  if (program.empty()) return tl::unexpected(std::string("the program file is unknown"));
  const auto folder = program.parent_path();
  // The temporary file lies in the program's own folder because rename cannot cross file systems.
  // For /opt/app/prog the pattern is /opt/app/.prog.update-XXXXXX, and mkstemp writes the name it
  // chose back into temp.
  std::string temp = (folder / ("." + program.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return tl::unexpected(system_error(fmt::format("writing beside {}", program.string())));
  // The message is built, and errno read, before this body runs, so close and unlink cannot change
  // the reported reason.
  auto fail = [&](std::string why) -> tl::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(std::move(why));
  };
  std::size_t done = 0;
  // write may take fewer bytes than asked: if it takes 6 of 10, done is 6 and the next call offers
  // the other 4. An interrupted call is repeated with done unchanged.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(system_error("writing the update"));
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file accessible to its owner alone and not executable.
  if (::fchmod(fd, 0755) != 0) return fail(system_error("making the update executable"));
  // Must come before the rename; otherwise a crash could leave the program's name on a file whose
  // contents never reached the disk.
  if (::fsync(fd) != 0) return fail(system_error("flushing the update to disk"));
  if (::close(fd) != 0) {
    // A descriptor must not be closed again after a failed close, so fail is left with only the
    // file to remove.
    fd = -1;
    return fail(system_error("writing the update"));
  }
  fd = -1;
  // The name changes over in one step: whoever opens the path gets the whole old file or the whole
  // new one, and the running program goes on with the old one.
  if (::rename(temp.c_str(), program.c_str()) != 0) return fail(system_error("replacing the program file"));
  // The rename itself reaches the disk with the folder.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

ReleaseUpdater::ReleaseUpdater(std::filesystem::path program, std::shared_ptr<Clock> clock)
    : program_(std::move(program)), clock_(clock ? std::move(clock) : system_clock()) {}

tl::expected<std::optional<Release>, std::string> ReleaseUpdater::check(const UpdaterConfig& config,
                                                                        const WorkerStopFlag& cancel) {
  transcription::HttpRequest request;
  request.url = config.feed_url;
  request.headers.emplace_back("Accept", "application/json");
  auto response = fetch(clock_, kFeedTimeout, std::move(request), cancel, "the release feed");
  if (!response) return tl::unexpected(response.error());
  return read_feed(response->body, config, platform_key());
}

tl::expected<std::string, std::string> ReleaseUpdater::download(const Release& release, const ChunkCallback& on_chunk,
                                                                const WorkerStopFlag& cancel) {
  // Both keys and the signature are read before a byte is fetched.
  auto key = parse_minisign_key(release.config.public_key);
  if (!key) return tl::unexpected(key.error());
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return tl::unexpected(signature.error());
  if (!transcription::is_https_or_loopback(release.url)) {
    return tl::unexpected(std::string("the update's address must use https"));
  }
  std::string bytes;
  transcription::HttpRequest request;
  request.url = release.url;
  request.max_response_bytes = kMaxDownloadBytes;
  request.on_chunk = [&](std::string_view chunk, std::optional<std::uint64_t> total) {
    if (cancel.is_stopped()) return false;
    // Reserves on the first chunk, and only for a stated size within the limit: a claim of 300 MiB
    // reserves nothing, and without a stated size the string grows as chunks arrive.
    if (bytes.empty() && total && *total <= kMaxDownloadBytes) bytes.reserve(static_cast<std::size_t>(*total));
    bytes.append(chunk);
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto response = fetch(clock_, kDownloadTimeout, std::move(request), cancel, "the update download");
  if (!response) return tl::unexpected(response.error());
  // No bytes are returned until the whole file has verified. The version is the feed's own text,
  // since it is matched against the trusted comment byte for byte.
  if (auto verified = verify_minisign(bytes, *key, *signature, release.version); !verified) {
    return tl::unexpected(fmt::format("the update's signature does not verify: {}", verified.error()));
  }
  return bytes;
}

tl::expected<void, std::string> ReleaseUpdater::install(const Release&, const std::string& bytes) {
  // Looks only at the ELF header; the signature is checked in download, so bytes must be what
  // download returned. A refused file is turned away before anything is written to disk.
  if (auto elf = check_elf_for_this_machine(bytes); !elf) return elf;
  return replace_program_file(program_, bytes);
}

}  // namespace duz::account::linux
