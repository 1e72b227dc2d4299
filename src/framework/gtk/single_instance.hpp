#pragma once
// Single instance over a Unix socket, without GTK. The first start binds the socket (mode
// 0600 in a folder only the user can enter) and listens; a later start connects, writes its
// arguments and working folder as one JSON object and closes. The running instance accepts
// only peers of its own user id.
//
// Claiming is race-free: a start that finds no live instance takes a lock file beside the
// socket, looks once more, and only then replaces a stale socket file and binds.
//
// A start that finds a running instance never becomes a second one: a hand-over that fails
// (the instance takes none in time, belongs to another user, the link is too long) is an
// error for the caller to report, and so is anything but a stale socket of this user at the
// socket's path, since it might hide an instance that cannot be reached.
#include <chrono>
#include <functional>
#include <string>

#include <tl/expected.hpp>

#include "framework/services.hpp"

namespace duz::framework::gtk {

// "$XDG_RUNTIME_DIR/<identifier>/instance.sock"; without a runtime folder the user's cache
// folder takes its place.
std::string instance_socket_path(const std::string& identifier);

struct InstanceClaim {
  bool primary = false;
  int listen_fd = -1;  // primary: the listening socket (non-blocking, close-on-exec)
  // Secondary: arguments left out of a hand-over that would have been past the cap.
  std::size_t dropped_arguments = 0;
};

struct HandoverOptions {
  // The arguments the running instance reads as links. When the whole hand-over would be
  // past the cap, only the program path and the first link go (the running instance uses
  // the first link).
  std::function<bool(std::string_view)> is_link;
  // How long a second start waits for the running instance to take its whole hand-over.
  std::chrono::milliseconds time_limit{5000};
};

// Primary: the socket is bound. Secondary: `self` was handed to the running instance.
tl::expected<InstanceClaim, std::string> claim_instance(const std::string& socket_path, const SecondInstance& self,
                                                        const HandoverOptions& options = {});

// One waiting connection of the listening socket: its descriptor (non-blocking,
// close-on-exec), or -1 with accept's errno (EAGAIN: none waits). A peer of another user is
// closed at once and answers -1 with error 0.
struct Accepted {
  int fd = -1;
  int error = 0;
};
Accepted accept_same_user(int listen_fd);

// Hand-overs larger than this are dropped.
inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;

// The hand-over text of a second start, and back.
std::string handover_text(const SecondInstance& instance);
tl::expected<SecondInstance, std::string> parse_handover(std::string_view text);

// What a second start sends: `self` whole when it fits under the cap, else the program path
// and the first link (counted in `dropped`); an error when even that is past the cap.
tl::expected<std::string, std::string> handover_within_cap(const SecondInstance& self,
                                                           const std::function<bool(std::string_view)>& is_link,
                                                           std::size_t* dropped);

}  // namespace duz::framework::gtk
