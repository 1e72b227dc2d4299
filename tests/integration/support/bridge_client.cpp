/*
 * Runs the program as a child process in private folders and exchanges JSON objects with it, one
 * per line, over a Unix socket. A reader thread sorts what arrives into a list of events and a map
 * of answers keyed by id; callers write a request and then sleep until the reader has filed its
 * answer. One mutex guards both containers, the closed flag and the id counter, and one condition
 * variable wakes all waiters. The socket must be connected before the reader starts, and the
 * reader must have ended before the descriptor is closed. The child's end is found by polling, and
 * its exit status is kept once collected.
 */
#include "bridge_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace duz::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The length from libsodium includes the terminating zero: three bytes need 5, four characters and
// the terminator. The resize cuts the string back to its text.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Later writes win: the inherited variables come first, then the fixed changes, then the
// overrides. That order lets a test set the log variables again after they have been erased.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The split is at the first "=", so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.erase("DUZIVUROVERI_LOG");
  env.erase("DUZIVUROVERI_LOG_STYLE");
  // A child never reads the developer's own keyring unless a test asks for the real store
  // (by setting the variable to "").
  env["DUZIVUROVERI_TEST_KEYRING"] = "memory";
  for (const auto& [k, v] : overrides) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// Once the folder exists, an early return is enough to tidy up: destroying `client` stops a child
// that was already started and removes the folder.
tl::expected<std::unique_ptr<BridgeClient>, std::string> BridgeClient::start(ChildOptions options) {
  std::unique_ptr<BridgeClient> client(new BridgeClient());
  client->answer_timeout_ = options.answer_timeout;
  std::string pattern = (std::filesystem::temp_directory_path() / "duz-bridge-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` has to be writable and holds the real
  // path afterwards.
  if (!::mkdtemp(pattern.data())) return tl::unexpected(std::string("bridge: mkdtemp: ") + std::strerror(errno));
  client->root_ = pattern;
  std::map<std::string, std::string> env;
  for (const char* dir : {"config", "data", "cache", "runtime"}) std::filesystem::create_directories(client->root_ / dir);
  // The XDG rules ask for a runtime folder that only its owner can enter, and this sets mode 0700
  // whatever the umask.
  std::filesystem::permissions(client->root_ / "runtime", std::filesystem::perms::owner_all);
  env["XDG_CONFIG_HOME"] = (client->root_ / "config").string();
  env["XDG_DATA_HOME"] = (client->root_ / "data").string();
  env["XDG_CACHE_HOME"] = (client->root_ / "cache").string();
  env["XDG_RUNTIME_DIR"] = (client->root_ / "runtime").string();
  std::string socket_path = (client->root_ / "bridge.sock").string();
  env["DUZIVUROVERI_TEST_BRIDGE"] = socket_path;
  // The connection below uses `socket_path` as fixed above, so options must not set another path
  // for DUZIVUROVERI_TEST_BRIDGE.
  for (const auto& [k, v] : options.env) env[k] = v;
  client->stderr_path_ = client->root_ / "stderr.log";

  std::string program = options.program.value_or(DUZ_PROGRAM_PATH);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_store = child_environment(env);
  // The pointers lead into argv_store and env_store, so neither vector nor its strings may change
  // between here and execve.
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both descriptors close themselves on exec. The copies dup2 makes as 0 and 2 do not inherit
  // that flag, so the program keeps exactly those two.
  int err_fd = ::open(client->stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (err_fd < 0 || null_fd < 0) return tl::unexpected(std::string("bridge: cannot open the child's files"));
  // Everything that allocates memory is done before the fork. The test process may have other
  // threads, and a child forked from it may then call only async-signal-safe functions until exec,
  // which dup2, execve and _exit are.
  pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(std::string("bridge: fork: ") + std::strerror(errno));
  // If execve fails, the child leaves with 127 through _exit, which skips the exit handlers and
  // stream buffers copied from the test process. The parent then sees a program that ended before
  // its bridge opened.
  if (pid == 0) {
    ::dup2(null_fd, 0);
    ::dup2(err_fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_fd);
  ::close(null_fd);
  // From here on running(), stop() and the destructor act on the child.
  client->pid_ = pid;

  // Wait for the bridge to accept a connection.
  auto deadline = Clock::now() + options.start_timeout;
  for (;;) {
    // Each attempt uses a new socket, because the state of one whose connect failed is not
    // specified by POSIX.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed structure and the limit of one byte less than the array keep the path terminated.
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      client->fd_ = fd;
      break;
    }
    ::close(fd);
    // Looking at the child before the deadline reports a crash at start-up at once, with its log,
    // and not as a time-out.
    if (!client->running()) {
      return tl::unexpected("bridge: the program ended before its bridge opened:\n" + client->stderr_text());
    }
    if (Clock::now() > deadline) return tl::unexpected(std::string("bridge: the socket never opened"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
  // itself does not move, and the destructor joins the thread before the object goes.
  client->reader_ = std::thread([c = client.get()] { c->read_loop(); });
  return client;
}

BridgeClient::~BridgeClient() {
  if (running()) stop();
  // The shutdown makes a blocked recv return, which ends the reader. Closing first could let the
  // system give the same descriptor number to another file while the thread still reads from it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  // The error code version keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

// A recv may bring part of a line or several lines, so the buffer keeps whatever follows the last
// newline. From `{"id":1}`, a newline and `{"ev`, one message is filed and `{"ev` waits for more.
void BridgeClient::read_loop() {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, pos);
      buffer.erase(0, pos + 1);
      // With exceptions off, a line that is not JSON gives a discarded value and is skipped, so it
      // cannot end the thread.
      Json message = Json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.is_object()) continue;
      std::lock_guard lock(mutex_);
      if (message.contains("event")) {
        PushedEvent e;
        e.name = message["event"].get<std::string>();
        e.payload = message["payload"];
        if (message["to"].is_string()) e.to = message["to"].get<std::string>();
        events_.push_back(std::move(e));
      } else if (message.contains("id")) {
        // The key is the JSON text of the id, so the number 1 and the string "1" are different
        // keys, and send() builds its key the same way.
        answers_[message["id"].dump()] = message;
      }
      changed_.notify_all();
    }
  }
  // The flag changes under the mutex, so a waiter cannot miss it between its check and its sleep.
  // Events and answers already filed remain readable.
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

Answer BridgeClient::send(Json request) {
  std::string key = request["id"].dump();
  std::string line = request.dump() + "\n";
  {
    // The lock is held for the whole line, so requests from two threads cannot mix. It must be
    // released before the wait, as the reader needs it to file the answer.
    std::lock_guard lock(mutex_);
    if (closed_) return tl::unexpected(std::string("bridge: the connection is closed"));
    std::size_t off = 0;
    while (off < line.size()) {
      // MSG_NOSIGNAL turns a vanished child into an error return where SIGPIPE would end the test
      // process. A partial send moves `off`, and the loop sends the rest.
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return tl::unexpected(std::string("bridge: send failed"));
      off += static_cast<std::size_t>(n);
    }
  }
  std::unique_lock lock(mutex_);
  bool got = changed_.wait_for(lock, answer_timeout_, [&] { return answers_.count(key) > 0 || closed_; });
  // An answer that arrived before the connection closed still counts, which is why the map is
  // checked and not only the flag.
  if (!got || !answers_.count(key)) {
    return tl::unexpected(std::string(closed_ ? "bridge: the connection closed before the answer"
                                              : "bridge: no answer in time"));
  }
  Json answer = answers_[key];
  answers_.erase(key);
  // The key decides and not its value, so an "ok" of null is a success. A command's own error text
  // passes through unchanged, and only bridge errors get the prefix.
  if (answer.contains("ok")) return answer["ok"];
  if (answer.contains("err")) return tl::unexpected(answer["err"].get<std::string>());
  return tl::unexpected("bridge: " + answer.value("bridge_error", std::string("malformed answer")));
}

// An id given by the caller is kept. It should differ from the ids counted up from 1 here, because
// two requests in flight with one id would share an answer slot.
Answer BridgeClient::request(Json request) {
  if (!request.contains("id")) {
    std::lock_guard lock(mutex_);
    request["id"] = next_id_++;
  }
  return send(std::move(request));
}

Answer BridgeClient::invoke(const std::string& name, const std::string& window, const Json& args) {
  return request(Json{{"invoke", name}, {"window", window}, {"args", args}});
}

Answer BridgeClient::invoke_bytes(const std::string& name, const std::string& window,
                                  const std::vector<std::uint8_t>& bytes) {
  return request(Json{{"invoke", name}, {"window", window}, {"bytes", base64(bytes)}});
}

Answer BridgeClient::host(const std::string& op, const Json& fields) {
  Json r{{"host", op}};
  // Fields are copied after "host" is set, so an "id" among them reaches request() and is used.
  for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
  return request(std::move(r));
}

std::vector<PushedEvent> BridgeClient::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Counting starts with the first event of the connection and not with this call, so an event that
// came earlier is found at once. To wait for a new one, pass the number already seen as `skip`.
std::optional<PushedEvent> BridgeClient::wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                                    std::size_t skip) {
  std::unique_lock lock(mutex_);
  std::optional<PushedEvent> found;
  changed_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      // `seen` grows only when the name matches. With skip 1 the first match compares 0 and is
      // passed over, the second compares 1 and is taken.
      if (e.name == name && seen++ == skip) {
        found = e;
        return true;
      }
    }
    // A closed connection ends the wait early, since no further event can come, and the result is
    // then empty.
    return closed_;
  });
  return found;
}

std::string BridgeClient::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is checked before the clock, so a line already written is found even with a time-out of
// zero.
bool BridgeClient::wait_stderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (stderr_text().find(needle) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// waitpid gives the status of an ended child only once, and the system may use its pid again
// afterwards. The result is therefore stored, and later calls return before reaching waitpid.
bool BridgeClient::running() const {
  if (pid_ <= 0) return false;
  if (status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal is reported the way shells do it: SIGTERM, 15, becomes 143.
    const_cast<BridgeClient*>(this)->status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // Zero means the child is still running; an error from waitpid counts as not running and leaves
  // no status.
  return r == 0;
}

std::optional<int> BridgeClient::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int BridgeClient::stop(std::chrono::milliseconds timeout) {
  // A child that has already ended gets no signal, and the wait below returns its stored status at
  // once.
  if (running()) ::kill(pid_, SIGTERM);
  if (auto status = wait_exit(timeout)) return *status;
  ::kill(pid_, SIGKILL);
  (void)wait_exit(std::chrono::seconds(5));
  return -1;
}

}  // namespace duz::testing
