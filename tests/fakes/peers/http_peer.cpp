#include "fakes/peers/http_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>

namespace duz::fakes {

namespace {

// The sizes are compared first because std::equal reads b for the whole length of a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for the negative values a plain char can
           // hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Gives the port in host byte order; -1 for other address families, such as Unix sockets, equals
// no real port.
int port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// The connected sockets of this process whose local port is `port` (the connections a server
// on that port accepted), optionally only the one whose peer uses `peer_port`. The server
// library does not hand its sockets to handlers, so they are found by their addresses.
std::vector<int> accepted_sockets(int port, std::optional<int> peer_port) {
  std::vector<int> found;
  // This directory has one entry per open descriptor, named by its number. The descriptors found
  // stay the server library's: callers may shut them down but must not close them.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol reads no digits and leaves end at the start of the name.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    // Fails for descriptors that are not sockets, which drops plain files and the directory being
    // read.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != port) continue;
    // Fails for the listening socket, which shares the local port but has no peer.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (peer_port && port_of(peer) != *peer_port) continue;
    found.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return found;
}

// Raises the backlog of this process's listening socket on `port`: the server library listens
// with a backlog of 5, and a burst of connections beyond it waits a second for SYN retries.
void widen_backlog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    int listening = 0;
    socklen_t flag_len = sizeof(listening);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (port_of(local) != port) continue;
    // SO_ACCEPTCONN is nonzero only for a listening socket, so accepted connections on the same
    // port are left alone. Calling listen again on a listening socket just changes its backlog.
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) != 0 || !listening) continue;
    ::listen(static_cast<int>(fd), 128);
  }
  closedir(dir);
}

// A server whose certificate is self-signed for 127.0.0.1, made afresh for each peer.
std::unique_ptr<httplib::Server> self_signed_server() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("fake peer: cannot make a key");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The length of -1 lets OpenSSL measure the string; the last two arguments append it as a new
  // entry.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes after all fields are set, since the signature covers them; a later change would
  // invalidate it.
  X509_sign(cert, key, EVP_sha256());
  auto server = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server->is_valid()) throw std::runtime_error("fake peer: cannot set up TLS");
  return server;
}

// The process's trusted test certificate: self-signed, made once, for 127.0.0.1, localhost
// and the host names the program is built with.
struct TestAuthority {
  // The key and the certificate are kept for the life of the process, because test_authority()
  // never deletes its object.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_file;

  TestAuthority() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("fake peer: cannot make a key");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows the
    // extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("duz test peer"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const char* host : kTrustedTestHosts) names += std::string(",DNS:") + host;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate, as it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // The alternative names are what clients match the host against; CA:TRUE marks the certificate
    // as an authority, as it is also what the CA file holds. names must not change while its
    // c_str() is in use here.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, names.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (ext == nullptr) throw std::runtime_error("fake peer: cannot name the certificate's hosts");
      // X509_add_ext stores a copy, so the extension is freed here in each round.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    // The process id in the directory name keeps test processes running at the same time from
    // overwriting each other's file.
    auto dir = std::filesystem::temp_directory_path() / ("duz-test-ca-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    pem_file = (dir / "ca.pem").string();
    FILE* out = std::fopen(pem_file.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("fake peer: cannot write the certificate");
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
};

// The static is initialised once even when threads race for it, and a constructor that throws is
// tried again on the next call. As the object is never deleted, references to it stay valid during
// static destruction too.
TestAuthority& test_authority() {
  static auto* authority = new TestAuthority();
  return *authority;
}

// All trusted peers of the process present the same certificate, so the single file from
// trusted_test_ca_file() covers them.
std::unique_ptr<httplib::Server> trusted_server() {
  auto& a = test_authority();
  auto server = std::make_unique<httplib::SSLServer>(a.cert, a.key);
  if (!server->is_valid()) throw std::runtime_error("fake peer: cannot set up TLS");
  return server;
}

// One thread per accepted connection, counted as it starts.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::atomic<std::size_t>& accepted) : accepted_(accepted) {}
  // A held reply blocks its thread until stop(), so connections do not share a fixed pool that a
  // few held requests could use up.
  void enqueue(std::function<void()> fn) override {
    accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Clears finished workers on each new connection, so the list does not grow with every
    // connection ever made.
    reap();
    // The flag is shared by the thread and its Worker, because the Worker moves when the vector
    // grows or erases.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  // Waits for every handler to return. Handlers held by a reply return only once Impl::stopping is
  // set, so that must happen before the server shuts its queue down.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.thread.join();
    threads_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The caller must hold mutex_.
  void reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        // Joins before erasing, since destroying a joinable std::thread ends the process. The flag
        // is set as the thread's last step, so the wait is brief.
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::atomic<std::size_t>& accepted_;
  std::mutex mutex_;
  std::vector<Worker> threads_;
};

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Compares names exactly, unlike header(), and gives the first of several equal ones. The pointer
// is into parts, so it lasts only as long as this request and its unchanged list.
const RecordedPart* RecordedRequest::part(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Keeps the order sent and any duplicates, so a test can check both.
std::vector<std::string> RecordedRequest::part_names() const {
  std::vector<std::string> names;
  for (const auto& p : parts) names.push_back(p.name);
  return names;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

// The stall takes effect only when announced_length is above the body's size: with "abc" and 10,
// the client gets 3 bytes and waits for 7 more until stop().
Reply Reply::stalled(int status, std::string body, std::size_t announced_length) {
  Reply r = cut_short(status, std::move(body), announced_length);
  r.stall_body = true;
  return r;
}

Reply Reply::cut_short(int status, std::string body, std::size_t announced_length) {
  Reply r = json(status, std::move(body));
  r.announced_length = announced_length;
  return r;
}

// The status stays 200. With no pieces, respond() treats this as an ordinary reply with an empty
// body.
Reply Reply::streamed(std::vector<std::string> pieces, Duration pause, bool chunked) {
  Reply r;
  r.content_type = "application/octet-stream";
  r.pieces = std::move(pieces);
  r.pause = pause;
  r.chunked = chunked;
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r = text(status, "moved");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::dropped() {
  Reply r;
  r.drop = true;
  return r;
}

struct FakeHttpPeer::Impl {
  // What one method and path answer with; take_reply() asks the responder first, then the queue,
  // then the standing reply.
  struct Route {
    std::deque<Reply> queued;
    std::optional<Reply> standing;
    Responder responder;
  };

  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::thread listener;
  int port = 0;
  std::atomic<std::size_t> accepted{0};

  // Guards the members below it. It and the condition variable are mutable so that the const wait
  // and read methods can use them.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<RecordedRequest> requests;
  std::size_t answers = 0;
  // Ends the waits of held, delayed and paused replies, and is never reset; stopped makes a second
  // stop() return early.
  bool stopping = false;
  bool stopped = false;

  Reply take_reply(const RecordedRequest& request) {
    Responder responder;
    {
      // Copies the responder under the lock but calls it without, so it may itself call queue() or
      // requests() on the peer; the mutex is not recursive.
      std::lock_guard lock(mutex);
      auto it = routes.find({request.method, request.path});
      if (it != routes.end()) responder = it->second.responder;
    }
    if (responder) {
      if (auto reply = responder(request)) return std::move(*reply);
    }
    std::lock_guard lock(mutex);
    // Looks the route up afresh, because the lock was released while the responder ran and it may
    // have added or used up replies.
    auto it = routes.find({request.method, request.path});
    if (it == routes.end()) return Reply::text(404, "not found");
    if (!it->second.queued.empty()) {
      Reply r = std::move(it->second.queued.front());
      it->second.queued.pop_front();
      return r;
    }
    // Copied, not moved, so that it can answer again.
    if (it->second.standing) return *it->second.standing;
    return Reply::text(404, "not found");
  }

  void record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
    changed.notify_all();
  }

  void answered() {
    std::lock_guard lock(mutex);
    ++answers;
    changed.notify_all();
  }

  // Fills in all but the body and parts, which the two handlers read in different ways.
  static RecordedRequest head_of(const httplib::Request& req) {
    RecordedRequest r;
    r.arrived_at = std::chrono::steady_clock::now();
    r.method = req.method;
    r.target = req.target;
    r.path = req.path;
    for (const auto& [key, value] : req.headers) {
      // The server library adds the socket's addresses as headers of its own.
      if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
      r.headers.emplace_back(key, value);
    }
    r.remote_port = req.remote_port;
    return r;
  }

  // Common end of both handlers: picks the reply, records the request, waits if told to, then
  // drops the connection or fills in the response.
  void respond(const httplib::Request& req, httplib::Response& res, RecordedRequest recorded) {
    Reply reply = take_reply(recorded);
    // Recorded after the reply is chosen, so a responder does not yet see its own request in
    // requests(), and before any wait, so wait_for_requests() can return while the request is
    // held.
    record(std::move(recorded));
    {
      std::unique_lock lock(mutex);
      if (reply.never_answer) {
        // The wait releases the mutex, so other connections and the test can go on meanwhile.
        changed.wait(lock, [&] { return stopping; });
      } else if (reply.delay > Duration::zero()) {
        changed.wait_for(lock, reply.delay, [&] { return stopping; });
      }
    }
    if (reply.drop || reply.never_answer) {
      // The client's port singles out this connection. Shutting down both directions ends it for
      // the client without a response; the status set next cannot reach it.
      for (int fd : accepted_sockets(port, req.remote_port)) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      answered();
      return;
    }
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key.c_str(), value);
    if (!reply.pieces.empty()) {
      stream(res, reply);
    } else if (reply.announced_length > reply.body.size()) {
      // The body is captured by value, since the library runs the provider after this function has
      // returned and its reply is gone.
      res.set_content_provider(reply.announced_length, reply.content_type.c_str(),
                               [this, body = reply.body, stall = reply.stall_body](std::size_t, std::size_t,
                                                                                     httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size());
                                 if (stall) {
                                   std::unique_lock lock(mutex);
                                   changed.wait(lock, [&] { return stopping; });
                                 }
                                 // Returning false makes the library give up on the rest and close
                                 // the connection, so a body of 3 bytes announced as 10 ends after
                                 // 3.
                                 return false;
                               });
    } else if (!reply.content_type.empty()) {
      res.set_content(reply.body, reply.content_type.c_str());
    } else {
      res.body = reply.body;
    }
    // Counts the answer once it is decided; the library sends it after the handler returns, so
    // wait_for_answers() may come back before the client has the bytes.
    answered();
  }

  // Sends the pieces of a streamed reply; answers whether the body was completed.
  bool send_pieces(const Reply& reply, httplib::DataSink& sink) {
    for (const auto& piece : reply.pieces) {
      // A failed write means that the client is gone, so the remaining pieces are not tried.
      if (!sink.write(piece.data(), piece.size())) return false;
      if (reply.pause > Duration::zero()) {
        std::unique_lock lock(mutex);
        // True only when stopping; a pause that runs its full time gives false and the next piece
        // follows. The pause also applies after the last piece.
        if (changed.wait_for(lock, reply.pause, [&] { return stopping; })) return false;
      }
    }
    if (reply.hold) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return stopping; });
      return false;
    }
    return !reply.cut;
  }

  // Both providers capture the reply by value because they run after respond() has returned.
  void stream(httplib::Response& res, const Reply& reply) {
    const std::string type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type;
    if (reply.chunked) {
      res.set_chunked_content_provider(type, [this, reply](std::size_t, httplib::DataSink& sink) {
        if (!send_pieces(reply, sink)) return false;
        // Writes the closing chunk; without it, as when send_pieces() fails, the client sees an
        // unfinished body.
        sink.done();
        return true;
      });
      return;
    }
    std::size_t sent = 0;
    for (const auto& piece : reply.pieces) sent += piece.size();
    // Pieces of 2 and 2 bytes give a total of 4; with 10 announced the total is 10, and the body
    // falls 6 bytes short.
    const std::size_t total = std::max(sent, reply.announced_length);
    res.set_content_provider(total, type, [this, reply, sent, total](std::size_t, std::size_t, httplib::DataSink& sink) {
      // True only when the pieces fill the announced total. Otherwise the library would call the
      // provider again for the missing bytes, and the pieces would be sent twice.
      return send_pieces(reply, sink) && sent == total;
    });
  }

  void handle_plain(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r = head_of(req);
    r.body = req.body;
    respond(req, res, std::move(r));
  }

  // Reads the whole body before responding, so that the record is complete even when the reply is
  // held or dropped.
  void handle_with_reader(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    RecordedRequest r = head_of(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& file) {
            // Called once at the start of each part; the data callback may then run several times
            // for it and appends to the newest part.
            r.parts.push_back({file.name, file.filename, file.content_type, {}});
            return true;
          },
          [&](const char* data, std::size_t length) {
            r.parts.back().data.append(data, length);
            return true;
          });
    } else {
      reader([&](const char* data, std::size_t length) {
        r.body.append(data, length);
        return true;
      });
    }
    respond(req, res, std::move(r));
  }
};

FakeHttpPeer::FakeHttpPeer(PeerOptions options) : impl_(std::make_unique<Impl>()) {
  // A client that gives up closes its end while a held request is still to be answered;
  // writing to it then must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handlers and threads keep this raw pointer. It stays valid because Impl lives on the heap
  // and the destructor calls stop(), which joins them, before freeing it.
  Impl* impl = impl_.get();
  impl->tls = options.tls_self_signed || options.tls_trusted;
  // The trusted certificate wins when both options are set.
  impl->server = options.tls_trusted       ? trusted_server()
                 : options.tls_self_signed ? self_signed_server()
                                           : std::make_unique<httplib::Server>();
  auto& svr = *impl->server;
  // The library owns the queue it gets here and deletes it when listening ends.
  svr.new_task_queue = [impl] { return new ConnectionThreads(impl->accepted); };
  // Answers go out at once instead of waiting for the client's delayed acknowledgement.
  svr.set_tcp_nodelay(true);
  // A kept-alive connection serves as many requests as the client sends (the library's default
  // closes it after five).
  svr.set_keep_alive_max_count(options.keep_alive ? 1'000'000 : 1);
  // The pattern matches any path: choosing a reply by path is left to take_reply(), so routes can
  // change while the server runs.
  svr.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_plain(req, res); });
  auto with_reader = [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r) {
    impl->handle_with_reader(req, res, r);
  };
  svr.Post(".*", with_reader);
  svr.Put(".*", with_reader);
  svr.Patch(".*", with_reader);
  svr.Delete(".*", with_reader);
  svr.Options(".*", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_plain(req, res); });
  // A fixed port is this peer's alone: the library's default also sets SO_REUSEPORT, which let a
  // second peer on the same port (another test run's) silently take half of its connections.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options.port > 0) {
    impl->port = svr.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    impl->port = svr.bind_to_any_port("127.0.0.1");
  }
  if (impl->port <= 0 && options.port > 0) {
    throw std::runtime_error("fake peer: cannot bind 127.0.0.1:" + std::to_string(options.port) +
                             " (another program may be listening there)");
  }
  if (impl->port <= 0) throw std::runtime_error("fake peer: cannot bind a loopback port");
  // Comes after binding, which already makes the socket listen, and before the listener thread
  // starts to accept.
  widen_backlog(impl->port);
  // The constructor then waits until the server reports that it runs, since the library's stop()
  // does nothing on a server not yet running.
  impl->listener = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Without this, a running listener thread would be destroyed while joinable, which ends the
// process.
FakeHttpPeer::~FakeHttpPeer() { stop(); }

int FakeHttpPeer::port() const { return impl_->port; }

std::string FakeHttpPeer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

void FakeHttpPeer::queue(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}].queued.push_back(std::move(reply));
}

void FakeHttpPeer::set_reply(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}].standing = std::move(reply);
}

void FakeHttpPeer::set_responder(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}].responder = std::move(responder);
}

// Returns a copy, so the caller can read it while further requests arrive.
std::vector<RecordedRequest> FakeHttpPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeHttpPeer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

std::size_t FakeHttpPeer::accepted_connections() const { return impl_->accepted.load(); }

// Counts from the last clear_requests(), and gives false if the limit passes first.
bool FakeHttpPeer::wait_for_requests(std::size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->requests.size() >= n; });
}

bool FakeHttpPeer::wait_for_answers(std::size_t n, Duration limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->answers >= n; });
}

// Keeps the routes and the count of accepted connections. A request still held now adds to the new
// answer count when it ends.
void FakeHttpPeer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
  impl_->answers = 0;
}

void FakeHttpPeer::stop() {
  {
    // The flags change under the mutex, so a handler cannot miss the wake-up between testing
    // stopping and falling asleep.
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  impl_->server->stop();
  // Connections a client keeps alive would hold the server's threads for their idle time.
  for (int fd : accepted_sockets(impl_->port, std::nullopt)) ::shutdown(fd, SHUT_RDWR);
  // Listening ends only after the task queue has joined its connection threads, so no handler uses
  // Impl after this.
  if (impl_->listener.joinable()) impl_->listener.join();
}

const std::string& trusted_test_ca_file() { return test_authority().pem_file; }

}  // namespace duz::fakes
