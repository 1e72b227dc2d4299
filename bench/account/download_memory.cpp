// A download's peak memory: the updater downloads and verifies a 64 MiB release from a
// loopback feed served by a child process (so the server's copies are not counted), and the
// growth of this process's peak resident size is compared with the release's size.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "account/linux/release_updater.hpp"
#include "fakes/peers/release_feed.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

}  // namespace

int main() {
  const std::size_t size = 64ull * 1024 * 1024;
  int to_parent[2];
  if (::pipe(to_parent) != 0) return 1;
  pid_t server = ::fork();
  if (server == 0) {
    std::string data(size, '\0');
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      auto v = random();
      std::memcpy(data.data() + i, &v, 8);
    }
    duz::fakes::FakeReleaseFeed feed({.keep_alive = true, .tls_self_signed = false, .tls_trusted = false});
    feed.publish("9.9.9", data);
    std::string hello = feed.base_url() + "\n" + feed.signer().public_key() + "\n" + feed.feed_body() + "\n";
    (void)::write(to_parent[1], hello.data(), hello.size());
    ::close(to_parent[1]);
    ::pause();
    ::_exit(0);
  }
  ::close(to_parent[1]);
  std::string hello;
  char buffer[4096];
  for (ssize_t n; (n = ::read(to_parent[0], buffer, sizeof buffer)) > 0;) hello.append(buffer, static_cast<std::size_t>(n));
  auto first = hello.find('\n');
  auto second = hello.find('\n', first + 1);
  const std::string base = hello.substr(0, first);
  const std::string key = hello.substr(first + 1, second - first - 1);
  const std::string feed_body = hello.substr(second + 1, hello.size() - second - 2);

  duz::account::UpdaterConfig config;
  config.public_key = key;
  config.running_version = "1.0.0";
  config.rule = [](const duz::account::Version&, const duz::account::Version&) { return true; };
  auto release = duz::account::linux::read_feed(feed_body, config, duz::account::linux::platform_key());
  if (!release || !*release) {
    std::fprintf(stderr, "feed: %s\n", release ? "no release" : release.error().c_str());
    return 1;
  }
  duz::account::linux::ReleaseUpdater updater("/nonexistent/program");
  // A warm-up request, so the client's own start-up is not counted against the download.
  (void)updater.check(config, duz::WorkerStopFlag());

  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size to the current one
  const long before = status_kib("VmRSS:");
  auto bytes = updater.download(**release, {}, duz::WorkerStopFlag());
  const long peak = status_kib("VmHWM:");
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (!bytes) {
    std::fprintf(stderr, "download: %s\n", bytes.error().c_str());
    return 1;
  }
  const double growth = static_cast<double>(peak - before) * 1024.0;
  std::printf("release %zu bytes; resident before %ld KiB, peak %ld KiB; peak growth %.3f x the release (goal <= 1.2)\n",
              bytes->size(), before, peak, growth / static_cast<double>(size));
  return growth <= 1.2 * static_cast<double>(size) ? 0 : 2;
}
