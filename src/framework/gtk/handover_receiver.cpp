/*
 * Collects hand-overs from second starts without blocking, through one epoll set that holds the
 * listening socket and the accepted connections. A call to service() first lets a rested listener
 * back in, then reads the connections that stirred, accepts new ones and finally ends those past
 * their deadline. Bytes gather per connection until the peer ends its stream; only then is the
 * text parsed and added to the result. The connection list stays in acceptance order, which the
 * choice of whom to push out relies on. Calls share that list and the rest time without a lock, so
 * they belong on one thread.
 */
#include "framework/gtk/handover_receiver.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "framework/gtk/single_instance.hpp"
#include "util/log.hpp"

namespace duz::framework::gtk {

namespace {

constexpr std::string_view kLog = "duz_framework::gtk";
constexpr int kEventBatch = 32;
// Accepted per call, so that a flood of connections cannot hold the loop; the socket stays
// readable for the rest.
constexpr int kAcceptBatch = 64;

// Level-triggered, since EPOLLET is not set: input left unread is reported again by the next
// epoll_wait. The stored descriptor is how service() finds the connection.
bool watch(int epoll_fd, int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

tl::expected<std::unique_ptr<HandoverReceiver>, std::string> HandoverReceiver::create(int listen_fd,
                                                                                      std::shared_ptr<Clock> clock,
                                                                                      HandoverLimits limits) {
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0 || !watch(epoll_fd, listen_fd)) {
    // The text is built before the closes below, which may overwrite errno.
    std::string why = fmt::format("watching the instance socket: {}", std::strerror(errno));
    if (epoll_fd >= 0) ::close(epoll_fd);
    ::close(listen_fd);
    return tl::unexpected(why);
  }
  return std::unique_ptr<HandoverReceiver>(new HandoverReceiver(listen_fd, epoll_fd, std::move(clock), limits));
}

HandoverReceiver::HandoverReceiver(int listen_fd, int epoll_fd, std::shared_ptr<Clock> clock, HandoverLimits limits)
    : listen_fd_(listen_fd), epoll_fd_(epoll_fd), clock_(std::move(clock)), limits_(limits) {}

HandoverReceiver::~HandoverReceiver() {
  for (auto& c : connections_) ::close(c.fd);
  ::close(epoll_fd_);
  ::close(listen_fd_);
}

std::vector<SecondInstance> HandoverReceiver::service() {
  std::vector<SecondInstance> arrived;
  const Instant now = clock_->now();
  if (resting_until_ && now >= *resting_until_) listen_again(now);

  epoll_event events[kEventBatch];
  // The zero timeout makes this a poll. A failure gives -1, which skips the loop below but still
  // lets deadlines be enforced.
  int n = ::epoll_wait(epoll_fd_, events, kEventBatch, 0);
  bool listener_ready = false;
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == listen_fd_) {
      listener_ready = true;
      continue;
    }
    auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const Connection& c) { return c.fd == fd; });
    if (it != connections_.end() && read_from(*it, arrived)) close_connection(static_cast<std::size_t>(it - connections_.begin()));
  }
  // Connections first: accepting may push one out, and its descriptor's number may come back.
  if (listener_ready && !resting_until_) accept_waiting(now, arrived);

  // The index advances only past a connection that is kept, because closing one moves its
  // successor into the same slot.
  for (std::size_t i = 0; i < connections_.size();) {
    Connection& c = connections_[i];
    if (c.deadline > now) {
      ++i;
      continue;
    }
    // What arrived just before the deadline still counts.
    if (!read_from(c, arrived)) {
      DUZ_DEBUG(kLog, "a second start's connection sent no whole hand-over in time ({} bytes): closed", c.data.size());
    }
    close_connection(i);
  }
  return arrived;
}

std::optional<Duration> HandoverReceiver::next_wait() const {
  std::optional<Instant> next = resting_until_;
  for (const auto& c : connections_) {
    if (!next || c.deadline < *next) next = c.deadline;
  }
  if (!next) return std::nullopt;
  // A deadline already past gives zero, not a negative wait. With a rest ending in 1000 ms and a
  // connection due in 400 ms, the answer is 400 ms.
  return std::max(*next - clock_->now(), Duration::zero());
}

void HandoverReceiver::accept_waiting(Instant now, std::vector<SecondInstance>& arrived) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (connections_.size() >= limits_.max_connections) push_out_one(arrived);
    Accepted accepted = accept_same_user(listen_fd_);
    if (accepted.fd >= 0) {
      // A successful accept ends the spell of exhaustion, so the next spell is warned about once
      // again.
      exhaustion_reported_ = false;
      if (!watch(epoll_fd_, accepted.fd)) {
        ::close(accepted.fd);
        continue;
      }
      connections_.push_back(Connection{accepted.fd, now + limits_.time_limit, {}});
      continue;
    }
    switch (accepted.error) {
      case 0:             // a peer of another user, turned away
      case EINTR:
      case ECONNABORTED:  // the peer left before we took it
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return;
      default:
        // Out of descriptors or memory: the connection stays queued and the socket readable.
        if (!exhaustion_reported_) {
          DUZ_WARN(kLog, "cannot take a second start's connection ({}): trying again in {} ms", std::strerror(accepted.error),
                   whole_millis(limits_.rest_when_exhausted));
          exhaustion_reported_ = true;
        }
        rest_until(now + limits_.rest_when_exhausted);
        return;
    }
  }
}

void HandoverReceiver::push_out_one(std::vector<SecondInstance>& arrived) {
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    Connection& c = connections_[i];
    if (!c.data.empty()) continue;
    bool ended = read_from(c, arrived);
    // Skipping it loses nothing: the bytes just read stay in its data for later calls.
    if (!ended && !c.data.empty()) continue;  // it has just begun its hand-over
    if (!ended) DUZ_DEBUG(kLog, "a second start's connection sent nothing before newer ones came: closed");
    close_connection(i);
    return;
  }
  if (connections_.empty()) return;
  if (!read_from(connections_.front(), arrived)) {
    DUZ_DEBUG(kLog, "a second start's connection had sent {} bytes when newer ones came: closed", connections_.front().data.size());
  }
  close_connection(0);
}

// The end of the stream is what marks a hand-over as whole, so a peer that keeps its side open is
// not parsed, whatever it has sent. False means the socket is drained for now and the partial data
// is kept; true obliges the caller to close the connection.
bool HandoverReceiver::read_from(Connection& c, std::vector<SecondInstance>& arrived) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(c.fd, buffer, sizeof(buffer));
    if (n > 0) {
      c.data.append(buffer, static_cast<std::size_t>(n));
      // Exactly kMaxHandoverBytes still passes; one byte more ends the connection unparsed.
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
  // Erasing in place, rather than swapping with the last, keeps the oldest connection at the
  // front.
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HandoverReceiver::rest_until(Instant when) {
  // While the listener stays in the set, its queued connection would keep fd() readable and wake
  // the loop without pause. A listener already resting has left the set, so only the time changes.
  if (!resting_until_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  resting_until_ = when;
}

void HandoverReceiver::listen_again(Instant now) {
  // Cleared first, so that on success the same service() call can already accept what queued up
  // during the rest. On failure a new rest is set and the attempt repeats after it.
  resting_until_.reset();
  if (watch(epoll_fd_, listen_fd_)) return;
  DUZ_WARN(kLog, "cannot watch the instance socket again: {}", std::strerror(errno));
  resting_until_ = now + limits_.rest_when_exhausted;
}

}  // namespace duz::framework::gtk
