#pragma once
// Single instance over a Unix socket, without GTK. The first start binds the socket (mode
// 0600 in a folder only the user can enter) and listens; a later start connects, writes its
// arguments and working folder as one JSON object and closes. The running instance accepts
// only peers of its own user id.
//
// Claiming is race-free: a start that finds no live instance takes a lock file beside the
// socket, looks once more, and only then replaces a stale socket file and binds.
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
};

// Primary: the socket is bound. Secondary: `self` was handed to the running instance.
tl::expected<InstanceClaim, std::string> claim_instance(const std::string& socket_path, const SecondInstance& self);

// One waiting connection of the listening socket: its descriptor (non-blocking,
// close-on-exec), or -1 with accept's errno (EAGAIN: none waits). A peer of another user is
// closed at once and answers -1 with error 0.
struct Accepted {
  int fd = -1;
  int error = 0;
};
Accepted accept_same_user(int listen_fd);

// The hand-over text of a second start, and back.
std::string handover_text(const SecondInstance& instance);
tl::expected<SecondInstance, std::string> parse_handover(std::string_view text);

// Hand-overs larger than this are dropped.
inline constexpr std::size_t kMaxHandoverBytes = 1 << 20;

}  // namespace duz::framework::gtk
