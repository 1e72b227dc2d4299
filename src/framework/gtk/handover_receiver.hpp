#pragma once
// The running instance's side of the single-instance socket, without GTK: accepts second
// starts on the listening socket and reads each one's hand-over.
//
// Everything runs on the caller's thread: watch `fd()` for input and call `service()` when it
// is readable and once `next_wait()` has passed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "framework/services.hpp"
#include "util/clock.hpp"

namespace duz::framework::gtk {

class HandoverReceiver {
 public:
  // Takes `listen_fd` (non-blocking), also when it fails.
  static tl::expected<std::unique_ptr<HandoverReceiver>, std::string> create(int listen_fd, std::shared_ptr<Clock> clock);
  ~HandoverReceiver();
  HandoverReceiver(const HandoverReceiver&) = delete;
  HandoverReceiver& operator=(const HandoverReceiver&) = delete;

  // Readable when there is something to do.
  int fd() const { return epoll_fd_; }
  // Accepts and reads what is waiting; the hand-overs that arrived in full.
  std::vector<SecondInstance> service();
  // How soon `service` must run again although `fd` stays quiet; none: not before it stirs.
  std::optional<Duration> next_wait() const;
  // Hand-over connections open now.
  std::size_t connections() const { return connections_.size(); }

 private:
  struct Connection {
    int fd = -1;
    std::string data;
  };

  HandoverReceiver(int listen_fd, int epoll_fd, std::shared_ptr<Clock> clock);
  void accept_waiting();
  // Reads what `c` has sent; true when it ended (its hand-over complete or failed).
  bool read_from(Connection& c, std::vector<SecondInstance>& arrived);
  void close_connection(std::size_t index);

  int listen_fd_;
  int epoll_fd_;
  std::shared_ptr<Clock> clock_;
  std::vector<Connection> connections_;  // in the order they were accepted
};

}  // namespace duz::framework::gtk
