/*
 * Turns an uploaded WAV into the words spoken in it by running an external decoder on a temporary
 * file. recognize() passes the body through canonical_wav(), which accepts a single audio format,
 * writes the result to disk and hands the path to run_decoder(). The grammar file given at
 * construction limits what the decoder can answer, and jsgf_grammar() builds text for such a file.
 * Grammar sentences and decoder output both go through words_of(), so they can be compared as
 * plain strings.
 */
#include "standin_service/recognizer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program; run_decoder() passes it on so that the child
// inherits the environment.
extern char** environ;

namespace duz::tools::standin {

namespace {

// Does no bounds check, so callers first make sure that at + 3 lies inside `b`. The cast to
// unsigned char keeps a byte such as 0x80 from being sign-extended over the higher bytes.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// A run of other characters only sets `gap`, and the space is written when the next word starts.
// So " Hello, World!" becomes "hello world", with no space at either end.
std::string words_of(std::string_view sentence) {
  std::string out;
  bool gap = false;
  for (unsigned char c : sentence) {
    if (std::isalnum(c) || c == '\'') {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      gap = true;
    }
  }
  return out;
}

// Runs the decoder on `wav_path` without a shell; its standard output is the hypothesis.
tl::expected<std::string, std::string> run_decoder(const std::string& wav_path, const std::string& grammar) {
  int out[2];
  if (pipe(out) != 0) return tl::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added; after the dup2 its standard output
  // is the pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::array<std::string, 9> args = {"pocketsphinx_continuous", "-infile", wav_path, "-jsgf", grammar,
                                     "-logfn", "/dev/null", "-samprate", "16000"};
  // One slot more than `args`, left null, because the argument list must end in a null pointer.
  // The other slots point into `args`, which has to stay alive until the spawn returns.
  std::array<char*, 10> argv{};
  for (std::size_t i = 0; i < args.size(); ++i) argv[i] = args[i].data();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must go before reading, or read() would never report end of
  // file.
  close(out[1]);
  // posix_spawnp returns the error number itself, hence strerror(spawned) and not errno.
  if (spawned != 0) {
    close(out[0]);
    return tl::unexpected(std::string("pocketsphinx_continuous could not start: ") + std::strerror(spawned));
  }
  std::string text;
  std::array<char, 4096> buffer{};
  // The pipe is drained before waitpid; a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return tl::unexpected(std::string("pocketsphinx_continuous failed"));
  // One hypothesis line per utterance the decoder found; joined with spaces.
  std::string joined;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = words_of(text.substr(start, end - start));
    if (!line.empty()) joined += (joined.empty() ? "" : " ") + line;
    start = end + 1;
  }
  return joined;
}

}  // namespace

std::string spoken_words(std::string_view text) { return words_of(text); }

std::string jsgf_grammar(const std::vector<std::string>& sentences) {
  std::string alternatives;
  for (const auto& sentence : sentences) {
    std::string words = words_of(sentence);
    // A sentence without any word would give an empty group, so it is left out. "Yes!", "..." and
    // "No." yield "( yes ) | ( no )".
    if (words.empty()) continue;
    alternatives += (alternatives.empty() ? "" : " | ") + ("( " + words + " )");
  }
  // The rule needs a right-hand side even with no sentences; JSGF's <NULL> matches without any
  // speech.
  if (alternatives.empty()) alternatives = "<NULL>";
  return "#JSGF V1.0;\ngrammar sentences;\npublic <sentence> = " + alternatives + ";\n";
}

tl::expected<std::string, std::string> canonical_wav(std::string_view body) {
  if (body.size() < 12 || body.substr(0, 4) != "RIFF" || body.substr(8, 4) != "WAVE") {
    return tl::unexpected(std::string("not a RIFF/WAVE file"));
  }
  bool format_ok = false;
  std::size_t at = 12;
  // Each chunk is a 4-byte id, a 4-byte size and the body. Chunks other than the two handled here
  // are stepped over.
  while (at + 8 <= body.size()) {
    const std::string_view id = body.substr(at, 4);
    const std::size_t size = le32(body, at + 4);
    const std::size_t data_at = at + 8;
    if (id == "fmt " && size >= 16 && data_at + 16 <= body.size()) {
      format_ok = le16(body, data_at) == 1 && le16(body, data_at + 2) == 1 && le32(body, data_at + 4) == 16000 &&
                  le16(body, data_at + 14) == 16;
      if (!format_ok) return tl::unexpected(std::string("not 16 kHz mono 16-bit PCM"));
    } else if (id == "data") {
      if (!format_ok) return tl::unexpected(std::string("data before a usable format chunk"));
      // A declared size that runs past the upload is cut to the bytes present.
      const std::string_view samples = body.substr(data_at, std::min(size, body.size() - data_at));
      std::string out = "RIFF";
      // The RIFF size counts what follows it: 4 for "WAVE", 24 for the format chunk and 8 for the
      // data header. One second of audio, 32000 bytes, gives 32036.
      put32(out, static_cast<std::uint32_t>(36 + samples.size()));
      out += "WAVEfmt ";
      put32(out, 16);
      put16(out, 1);
      put16(out, 1);
      put32(out, 16000);
      // Bytes per second: 16000 samples of 2 bytes on one channel.
      put32(out, 32000);
      put16(out, 2);
      put16(out, 16);
      out += "data";
      put32(out, static_cast<std::uint32_t>(samples.size()));
      out.append(samples);
      return out;
    }
    // Chunks start on even offsets, so an odd size has a pad byte: a 5-byte body at 20 puts the
    // next chunk at 26.
    at = data_at + size + (size & 1);
  }
  return tl::unexpected(std::string("no data chunk"));
}

tl::expected<std::string, std::string> Recognizer::recognize(std::string_view wav_body) const {
  auto wav = canonical_wav(wav_body);
  if (!wav) return tl::unexpected(wav.error());
  std::string path = (std::filesystem::temp_directory_path() / "duz-standin-XXXXXX").string();
  // mkstemp replaces the X's in place, so `path` then names the file created and overlapping calls
  // get separate files.
  const int fd = mkstemp(path.data());
  if (fd < 0) return tl::unexpected(std::string("cannot write the upload"));
  // A short write counts as a failure, so the decoder is not run on a truncated file.
  const bool written = ::write(fd, wav->data(), wav->size()) == static_cast<ssize_t>(wav->size());
  close(fd);
  auto text = written ? run_decoder(path, grammar_file_) : tl::unexpected(std::string("cannot write the upload"));
  std::filesystem::remove(path);
  return text;
}

}  // namespace duz::tools::standin
