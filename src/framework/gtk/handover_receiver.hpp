#pragma once
// The running instance's side of the single-instance socket, without GTK: accepts second
// starts on the listening socket and reads each one's hand-over.
//
// Other programs of the same user reach the socket too, so what any of them can hold is
// bounded. At most `max_connections` hand-overs are read at once: a new connection pushes out
// the oldest one that has sent nothing yet, else the oldest of all (a second start sends all
// at once, so the newest connection is the likeliest to be one). Each connection has
// `time_limit` from its acceptance to deliver its whole hand-over. When the process is out of descriptors the waiting
// connection cannot be taken and the socket stays readable: the listener then rests for
// `rest_when_exhausted` instead of waking the loop again at once.
//
// Everything runs on the caller's thread: watch `fd()` for input and call `service()` when it
// is readable and once `next_wait()` has passed.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "framework/services.hpp"
#include "util/clock.hpp"

namespace duz::framework::gtk {

struct HandoverLimits {
  std::size_t max_connections = 16;
  Duration time_limit = std::chrono::seconds(2);
  Duration rest_when_exhausted = std::chrono::seconds(1);
};

class HandoverReceiver {
 public:
  // Takes `listen_fd` (non-blocking), also when it fails.
  static tl::expected<std::unique_ptr<HandoverReceiver>, std::string> create(int listen_fd, std::shared_ptr<Clock> clock,
                                                                             HandoverLimits limits = {});
  ~HandoverReceiver();
  HandoverReceiver(const HandoverReceiver&) = delete;
  HandoverReceiver& operator=(const HandoverReceiver&) = delete;

  // Readable when there is something to do.
  int fd() const { return epoll_fd_; }
  // Accepts and reads what is waiting, and ends the connections whose time is up; the
  // hand-overs that arrived in full.
  std::vector<SecondInstance> service();
  // How soon `service` must run again although `fd` stays quiet; none: not before it stirs.
  std::optional<Duration> next_wait() const;
  // Hand-over connections open now.
  std::size_t connections() const { return connections_.size(); }

 private:
  struct Connection {
    int fd = -1;
    Instant deadline;
    std::string data;
  };

  HandoverReceiver(int listen_fd, int epoll_fd, std::shared_ptr<Clock> clock, HandoverLimits limits);
  void accept_waiting(Instant now, std::vector<SecondInstance>& arrived);
  // Makes room for one more connection: closes the oldest that has sent nothing (reading it
  // once more first), else the oldest.
  void push_out_one(std::vector<SecondInstance>& arrived);
  // Reads what `c` has sent; true when it ended (its hand-over complete or failed).
  bool read_from(Connection& c, std::vector<SecondInstance>& arrived);
  void close_connection(std::size_t index);
  void rest_until(Instant when);
  void listen_again(Instant now);

  int listen_fd_;
  int epoll_fd_;
  std::shared_ptr<Clock> clock_;
  HandoverLimits limits_;
  std::vector<Connection> connections_;  // in the order they were accepted
  // While the listener rests: when it listens again.
  std::optional<Instant> resting_until_;
  bool exhaustion_reported_ = false;
};

}  // namespace duz::framework::gtk
