#include "framework/gtk/handover_receiver.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "framework/gtk/single_instance.hpp"
#include "util/log.hpp"

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";
constexpr int kEventBatch = 32;

}  // namespace

tl::expected<std::unique_ptr<HandoverReceiver>, std::string> HandoverReceiver::create(int listen_fd,
                                                                                      std::shared_ptr<Clock> clock) {
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    std::string why = fmt::format("watching the instance socket: {}", std::strerror(errno));
    ::close(listen_fd);
    return tl::unexpected(why);
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) != 0) {
    std::string why = fmt::format("watching the instance socket: {}", std::strerror(errno));
    ::close(epoll_fd);
    ::close(listen_fd);
    return tl::unexpected(why);
  }
  return std::unique_ptr<HandoverReceiver>(new HandoverReceiver(listen_fd, epoll_fd, std::move(clock)));
}

HandoverReceiver::HandoverReceiver(int listen_fd, int epoll_fd, std::shared_ptr<Clock> clock)
    : listen_fd_(listen_fd), epoll_fd_(epoll_fd), clock_(std::move(clock)) {}

HandoverReceiver::~HandoverReceiver() {
  for (auto& c : connections_) ::close(c.fd);
  ::close(epoll_fd_);
  ::close(listen_fd_);
}

std::vector<SecondInstance> HandoverReceiver::service() {
  std::vector<SecondInstance> arrived;
  epoll_event events[kEventBatch];
  int n = ::epoll_wait(epoll_fd_, events, kEventBatch, 0);
  bool listener_ready = false;
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == listen_fd_) {
      listener_ready = true;
      continue;
    }
    for (std::size_t k = 0; k < connections_.size(); ++k) {
      if (connections_[k].fd != fd) continue;
      if (read_from(connections_[k], arrived)) close_connection(k);
      break;
    }
  }
  if (listener_ready) accept_waiting();
  return arrived;
}

std::optional<Duration> HandoverReceiver::next_wait() const { return std::nullopt; }

void HandoverReceiver::accept_waiting() {
  for (;;) {
    Accepted accepted = accept_same_user(listen_fd_);
    if (accepted.fd < 0) {
      if (accepted.error == 0) continue;  // a peer of another user, turned away
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = accepted.fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, accepted.fd, &event) != 0) {
      ::close(accepted.fd);
      continue;
    }
    connections_.push_back(Connection{accepted.fd, {}});
  }
}

bool HandoverReceiver::read_from(Connection& c, std::vector<SecondInstance>& arrived) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(c.fd, buffer, sizeof(buffer));
    if (n > 0) {
      c.data.append(buffer, static_cast<std::size_t>(n));
      if (c.data.size() <= kMaxHandoverBytes) continue;
      DUZ_WARN(kLog, "dropped an oversized hand-over of a second start");
      return true;
    }
    if (n == 0) {
      if (auto instance = parse_handover(c.data)) arrived.push_back(std::move(*instance));
      else DUZ_WARN(kLog, "second start: {}", instance.error());
      return true;
    }
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

void HandoverReceiver::close_connection(std::size_t index) {
  ::close(connections_[index].fd);  // also leaves the epoll set
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace duz::framework::gtk
