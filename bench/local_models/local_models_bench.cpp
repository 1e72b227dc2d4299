// Downloads a 1 GiB model from a loopback repository that generates its body on the fly (so
// that the server's memory does not count) and prints the throughput and the growth of the
// process's peak resident memory. The file lands in a temporary folder on the disk and is
// flushed (fsync) before the rename, as every download is.
//
//   local_models_bench [size in MiB, default 1024]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "transcription/models.hpp"

namespace {

namespace fs = std::filesystem;

// Kibibytes of a "Vm..." line of /proc/self/status.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux: "5" into clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Answers every connection with `size` bytes of one repeated 1 MiB block.
class Repository {
 public:
  explicit Repository(std::uint64_t size) : size_(size), block_(1 << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~Repository() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/models/"; }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, request, sizeof(request), 0);
        if (n <= 0) break;
        head.append(request, static_cast<std::size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size_) + "\r\nConnection: close\r\n\r\n";
      (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      for (std::uint64_t sent = 0; sent < size_;) {
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), size_ - sent));
        ssize_t n = ::send(client, block_.data(), piece, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(client);
    }
  }
  std::uint64_t size_;
  std::string block_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t size = mib << 20;
  fs::path dir = fs::temp_directory_path() / ("duz-models-bench-" + std::to_string(::getpid()));

  // A small download first, so that the library's one-time set-up is not counted as growth.
  {
    Repository warm(1 << 20);
    duz::transcription::ModelDownloadOptions options;
    options.base_url = warm.base_url();
    options.allow_loopback_http = true;
    duz::transcription::ModelDownloader downloader(options);
    if (!downloader.download(dir / "warm", "tiny.en", {})) return 1;
  }

  Repository repository(size);
  duz::transcription::ModelDownloadOptions options;
  options.base_url = repository.base_url();
  options.allow_loopback_http = true;
  duz::transcription::ModelDownloader downloader(options);
  std::uint64_t events = 0;
  long before = status_kib("VmRSS:");
  reset_peak();
  auto start = std::chrono::steady_clock::now();
  auto answer = downloader.download(dir, "tiny.en", [&](const duz::transcription::DownloadProgress&) { ++events; });
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long peak = status_kib("VmHWM:");
  if (!answer) {
    std::fprintf(stderr, "download failed: %s\n", answer.error().c_str());
    return 1;
  }
  auto written = fs::file_size(dir / "ggml-tiny.en.bin");
  fs::remove_all(dir);
  std::printf("downloaded %llu MiB in %.2f s: %.0f MB/s (goal >= 300), %llu progress events\n",
              static_cast<unsigned long long>(written >> 20), seconds, static_cast<double>(written) / 1e6 / seconds,
              static_cast<unsigned long long>(events));
  std::printf("resident memory: %ld KiB before, peak %ld KiB: growth %.2f MiB (goal < 8 MiB)\n", before, peak,
              static_cast<double>(peak - before) / 1024.0);
  return written == size ? 0 : 1;
}
