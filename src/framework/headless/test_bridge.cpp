/*
 * Serves JSON lines over a Unix socket so that another process can drive a HeadlessApp. One thread
 * accepts clients and each client gets a reader thread; lines are parsed there, but accepted
 * requests are posted to the application's loop, which alone touches commands, windows and
 * services. Answers and events travel back through a per-connection lock that keeps lines whole.
 * `listen` must succeed before clients can connect, and `stop` is final. Threads and queued work
 * share ownership of the state they use and hold the application only weakly, so teardown does not
 * have to wait for them.
 */
#include "framework/headless/test_bridge.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "framework/headless/headless_app.hpp"
#include "framework/test_hooks.hpp"
#include "util/log.hpp"
#include "util/recovering_mutex.hpp"
#include "util/runtime.hpp"

namespace duz::framework::headless {

namespace {

constexpr std::string_view kLog = "duz_framework::bridge";
// Counts lines, not bytes. Once this many events wait for a first client, newer ones are dropped
// and the oldest stay.
constexpr std::size_t kBacklogLimit = 10000;

// The buffer holds 3 bytes per 4 characters plus 3 for a partial group: "QUJD" gets 6 bytes, and
// `len` then cuts it to 3. Spaces and line ends are skipped. Because no end pointer is passed,
// libsodium fails on text it cannot consume to the end, so trailing junk yields nullopt instead of
// a shortened result.
std::optional<Bytes> decode_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n\r", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::optional<log::Level> parse_level(std::string_view s) {
  if (s == "error") return log::Level::Error;
  if (s == "warn") return log::Level::Warn;
  if (s == "info") return log::Level::Info;
  if (s == "debug") return log::Level::Debug;
  if (s == "trace") return log::Level::Trace;
  return std::nullopt;
}

// Owns the descriptor, which closes when the last shared_ptr goes. The reader thread and pending
// answers each hold one, so the number cannot be reused by another file while they still use it.
struct Connection {
  int fd;
  // Whether a send failed; held through each whole line, so that lines never interleave.
  RecoveringMutex<bool> closed{"test bridge connection", false};

  explicit Connection(int f) : fd(f) {}
  ~Connection() { ::close(fd); }

  // The loop handles partial sends: if 4 of 10 bytes are taken, the next round sends the remaining
  // 6. After one failure every later line is silently skipped, since the peer may have received
  // half a line. MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would
  // by default end the process.
  void send_line(const std::string& line) {
    auto gone = closed.lock(kLog, "send_line");
    if (*gone) return;
    std::string data = line + "\n";
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        *gone = true;
        return;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  // Leaves the descriptor open and only ends the traffic: a blocked `recv` in `read_loop` returns,
  // and that thread then lets go of its reference.
  void shutdown() { ::shutdown(fd, SHUT_RDWR); }
};

// The payload is already JSON text and goes in unquoted, while the name and target are dumped to
// get their quotes and escapes. Doubled braces are fmt's escape for a literal one.
std::string event_line(const EventMessage& m) {
  return fmt::format(R"({{"event":{},"payload":{},"to":{}}})", json::dump(json::Json(m.name)), m.payload_json,
                     m.target ? json::dump(json::Json(*m.target)) : std::string("null"));
}

}  // namespace

// Checks types up front so that later steps can read the fields without checking again. "invoke"
// wins when "host" is present too, and "bytes" wins over "args".
BridgeRequest parse_bridge_line(std::string_view line) {
  BridgeRequest out;
  auto refuse = [&](std::string text) {
    out.kind = BridgeRequest::Kind::Refused;
    out.refusal = std::move(text);
    return std::move(out);
  };
  auto parsed = json::parse(line);
  if (!parsed) return refuse(parsed.error());
  if (!parsed->is_object()) return refuse("a request must be a JSON object");
  json::Json& request = *parsed;
  // Read before the other fields, so that later refusals still carry the id; text that is not a
  // JSON object is refused with a null id. It is copied, not moved, because a host request passes
  // on the whole object.
  if (auto id = request.find("id"); id != request.end()) out.id = *id;
  if (auto invoke = request.find("invoke"); invoke != request.end()) {
    if (!invoke->is_string()) return refuse("\"invoke\" must be a string");
    out.command = invoke->get<std::string>();
    if (auto window = request.find("window"); window != request.end()) {
      if (!window->is_string()) return refuse("\"window\" must be a string");
      out.window = window->get<std::string>();
    }
    if (auto bytes = request.find("bytes"); bytes != request.end()) {
      if (!bytes->is_string()) return refuse("\"bytes\" must be base64 text");
      auto decoded = decode_base64(bytes->get<std::string>());
      if (!decoded) return refuse("\"bytes\" is not valid base64");
      out.payload = std::move(*decoded);
    } else if (auto args = request.find("args"); args != request.end()) {
      out.payload = std::move(*args);
    }
    out.kind = BridgeRequest::Kind::Invoke;
    return out;
  }
  // A "host" that is not a string falls through to the refusal below; `host_request` relies on
  // this when it reads the name.
  if (auto host = request.find("host"); host != request.end() && host->is_string()) {
    out.kind = BridgeRequest::Kind::Host;
    out.host = std::move(request);
    return out;
  }
  return refuse("a request names \"invoke\" or \"host\"");
}

// Shared by the TestBridge, the accept thread and the reader threads, so it can outlive the bridge
// object. The application is held weakly because it owns the bridge itself.
struct TestBridge::Impl : std::enable_shared_from_this<TestBridge::Impl> {
  std::weak_ptr<HeadlessApp> app;
  std::string path;
  int listen_fd = -1;
  struct Clients {
    std::vector<std::shared_ptr<Connection>> connections;
    std::deque<std::string> backlog;
    // Set by the first client and never cleared: events emitted after all clients have left are
    // dropped, not kept again.
    bool had_client = false;
    bool stopped = false;
  };
  RecoveringMutex<Clients> clients{"test bridge clients"};

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
  }

  void on_event(const EventMessage& m) {
    std::string line = event_line(m);
    std::vector<std::shared_ptr<Connection>> targets;
    {
      auto c = clients.lock(kLog, "on_event");
      if (!c->had_client) {
        if (c->backlog.size() < kBacklogLimit) c->backlog.push_back(std::move(line));
        return;
      }
      // Copied so that sending happens outside the lock. A client slow to read would otherwise
      // block accepting, stopping and the removal of other connections.
      targets = c->connections;
    }
    for (auto& c : targets) c->send_line(line);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;  // the socket was shut down
      }
      auto conn = std::make_shared<Connection>(fd);
      std::deque<std::string> pending;
      {
        auto c = clients.lock(kLog, "accept");
        // A client accepted while `stop` was running is not in the list `stop` took, so it is
        // dropped here; `conn` closes it on the way out.
        if (c->stopped) return;
        c->connections.push_back(conn);
        if (!c->had_client) {
          c->had_client = true;
          pending.swap(c->backlog);
        }
      }
      for (auto& line : pending) conn->send_line(line);
      auto self = shared_from_this();
      // The captured `self` and `conn` keep both objects alive for as long as the thread reads.
      auto t = spawn_thread({"duz-bridge-conn"}, [self, conn] { self->read_loop(conn); });
      if (!t) DUZ_ERROR(kLog, "test bridge: could not start a connection thread: {}", t.error());
    }
  }

  void read_loop(const std::shared_ptr<Connection>& conn) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t pos;
      // One `recv` may bring several lines or only part of one. After `{"id":1}`, a newline and
      // `{"i`, the first object is handled and `{"i` waits in the buffer for the next chunk.
      while ((pos = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, pos);
        buffer.erase(0, pos + 1);
        if (!line.empty()) handle_line(conn, line);
      }
    }
    // Stops event delivery to this client. The descriptor stays open until answers still pending
    // have released the connection.
    std::erase(clients.lock(kLog, "read_loop")->connections, conn);
  }

  static void answer(const std::shared_ptr<Connection>& conn, const json::Json& id,
                     const tl::expected<json::Json, std::string>& result) {
    json::Json reply{{"id", id}};
    if (result) {
      reply["ok"] = *result;
    } else {
      reply["err"] = result.error();
    }
    conn->send_line(json::dump(reply));
  }

  static void bridge_error(const std::shared_ptr<Connection>& conn, const json::Json& id, std::string text) {
    conn->send_line(json::dump(json::Json{{"id", id}, {"bridge_error", std::move(text)}}));
  }

  // Runs on the reader thread. Refusals are answered from here; everything else goes through the
  // loop's queue, which keeps one client's requests in order.
  void handle_line(const std::shared_ptr<Connection>& conn, const std::string& line) {
    BridgeRequest request = parse_bridge_line(line);
    if (request.kind == BridgeRequest::Kind::Refused) return bridge_error(conn, request.id, request.refusal);
    auto a = app.lock();
    if (!a) return;
    const json::Json id = request.id;
    if (request.kind == BridgeRequest::Kind::Invoke) return handle_invoke(a, conn, std::move(request));
    // A strong pointer in the queue would make the application own itself until the work ran.
    std::weak_ptr<HeadlessApp> weak = a;
    auto posted = a->post([weak, conn, id, host = std::move(request.host)] {
      if (auto app = weak.lock()) answer(conn, id, host_request(*app, host));
    });
    if (!posted) answer(conn, id, tl::unexpected(posted.error()));
  }

  // The call sits in a shared_ptr because std::function needs a copyable callable, and because the
  // responder must still be reachable here when posting fails. The responder holds the connection,
  // so a command may answer long after its work item has returned.
  static void handle_invoke(const std::shared_ptr<HeadlessApp>& app, const std::shared_ptr<Connection>& conn,
                            BridgeRequest request) {
    auto call = std::make_shared<Invocation>();
    call->command = std::move(request.command);
    call->window_label = std::move(request.window);
    call->payload = std::move(request.payload);
    call->responder = Responder(
        [conn, id = std::move(request.id)](tl::expected<json::Json, std::string> result) { answer(conn, id, result); });
    std::weak_ptr<HeadlessApp> weak = app;
    auto posted = app->post([weak, call] {
      if (auto a = weak.lock()) a->invoke(std::move(*call));
    });
    if (!posted) call->responder.reject(posted.error());
  }

  // Runs on the loop thread. Operations without a result answer null through `done`; an error text
  // becomes the "err" of the answer.
  static tl::expected<json::Json, std::string> host_request(HeadlessApp& app, const json::Json& request) {
    const std::string op = request["host"].get<std::string>();
    // A missing field and one of the wrong type both read as empty text, so each operation decides
    // what empty means.
    auto text = [&](const char* key) -> std::string {
      auto it = request.find(key);
      return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto done = [](ServiceResult r) -> tl::expected<json::Json, std::string> {
      if (!r) return tl::unexpected(r.error());
      return json::Json(nullptr);
    };
    if (op == "windows") return app.record();
    if (op == "services") return app.services_record();
    if (op == "page_load") {
      std::string phase = text("phase");
      if (phase != "started" && phase != "finished") return tl::unexpected(std::string("phase is started or finished"));
      return done(app.simulate_page_load(text("window"),
                                         phase == "started" ? PageLoadPhase::Started : PageLoadPhase::Finished));
    }
    if (op == "close") return done(app.simulate_close_request(text("window")));
    if (op == "second_instance") {
      SecondInstance si;
      if (auto it = request.find("argv"); it != request.end() && it->is_array()) {
        // Entries that are not strings are left out: ["a",5,"b"] arrives as "a","b".
        for (const auto& v : *it) {
          if (v.is_string()) si.argv.push_back(v.get<std::string>());
        }
      }
      si.cwd = text("cwd");
      return done(app.simulate_second_instance(std::move(si)));
    }
    if (op == "shortcut") {
      std::string state = text("state");
      if (state != "pressed" && state != "released") return tl::unexpected(std::string("state is pressed or released"));
      return done(app.simulate_shortcut(text("chord"), state == "pressed" ? ShortcutState::Pressed : ShortcutState::Released));
    }
    if (op == "log") {
      auto level = parse_level(text("level"));
      if (!level) return tl::unexpected(std::string("level is error, warn, info, debug or trace"));
      std::string target = text("target");
      DUZ_LOG(*level, target, "{}", text("message"));
      return json::Json(nullptr);
    }
    if (op == "tray") return app.tray()->record();
    if (op == "tray_click") return done(app.tray()->click(text("item")));
    if (op == "hook") {
      auto hook = find_test_hook(text("name"));
      if (!hook) return tl::unexpected(fmt::format("no test hook `{}` in this program", text("name")));
      auto it = request.find("args");
      return (*hook)(it != request.end() ? *it : json::Json::object());
    }
    if (op == "exit") {
      int code = 0;
      // A missing or non-integer code leaves 0. The answer is sent by the same work item that
      // calls `exit`, so it is written before the loop can end.
      if (auto it = request.find("code"); it != request.end() && it->is_number_integer()) code = it->get<int>();
      app.exit(code);
      return json::Json(nullptr);
    }
    return tl::unexpected(fmt::format("unknown host request `{}`", op));
  }
};

TestBridge::TestBridge(std::shared_ptr<HeadlessApp> app) : impl_(std::make_shared<Impl>()) {
  impl_->app = app;
  std::weak_ptr<Impl> weak = impl_;
  // The sink stays registered with the application, so it holds the state weakly and does nothing
  // once the bridge is gone.
  app->add_event_sink([weak](const EventMessage& m) {
    if (auto impl = weak.lock()) impl->on_event(m);
  });
}

TestBridge::~TestBridge() { stop(); }

// Sets up the socket in a fixed order: any file left at the path is unlinked first, since `bind`
// fails on an existing one, and the accept thread starts last.
ServiceResult TestBridge::listen(const std::string& path) {
  if (sodium_init() < 0) return tl::unexpected(std::string("test bridge: libsodium could not start"));
  sockaddr_un addr{};
  // The length must stay below the size of `sun_path`, which leaves room for the terminating zero
  // supplied by the zeroed `addr`.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return tl::unexpected(fmt::format("test bridge: socket path `{}` is empty or too long", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(fmt::format("test bridge: socket: {}", std::strerror(errno)));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  // `bind` creates the socket file, so the mask must be in place before it; 0077 removes all
  // access for group and others. The mask belongs to the whole process and is therefore restored
  // at once.
  mode_t old_mask = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    // Taken before `close`, which may change errno.
    std::string err = std::strerror(errno);
    ::close(fd);
    return tl::unexpected(fmt::format("test bridge: cannot listen on `{}`: {}", path, err));
  }
  // Stored before the thread starts, because `accept_loop` reads it without a lock.
  impl_->listen_fd = fd;
  impl_->path = path;
  auto impl = impl_;
  auto t = spawn_thread({"duz-bridge"}, [impl] { impl->accept_loop(); });
  if (!t) {
    stop();
    return tl::unexpected(fmt::format("test bridge: {}", t.error()));
  }
  DUZ_DEBUG(kLog, "test bridge listening on {}", path);
  return {};
}

// Only the first call acts, so the destructor may follow an explicit stop. The flag is set and the
// list emptied under one lock, so each connection is either shut down here or turned away by
// `accept_loop`. No thread is joined; each ends by itself when its socket call returns.
void TestBridge::stop() {
  std::vector<std::shared_ptr<Connection>> conns;
  {
    auto c = impl_->clients.lock(kLog, "stop");
    if (c->stopped) return;
    c->stopped = true;
    conns.swap(c->connections);
  }
  if (impl_->listen_fd >= 0) {
    ::shutdown(impl_->listen_fd, SHUT_RDWR);  // wakes the accept thread; the descriptor closes with Impl
    ::unlink(impl_->path.c_str());
  }
  for (auto& c : conns) c->shutdown();
}

}  // namespace duz::framework::headless
