// Serves the program's embedded pages on 127.0.0.1 the way the window host answers its page
// scheme (same lookup, fallbacks, content types and security policy), for the browser tests.
// Prints the port on the first line and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "context/asset_protocol.hpp"
#include "context/asset_table.hpp"
#include "context/security_policy.hpp"

int main() {
  using namespace duz::context;
  const EmbeddedAssetSource source(embedded_pages());
  const std::string policy = production_policy();
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The raw path of the request line: serve_request decodes its escapes itself, and the
    // server's own decoded path would have them decoded twice.
    const std::string raw_path = req.target.substr(0, req.target.find_first_of("?#"));
    auto answer = serve_request(source, raw_path, policy);
    if (!answer) {
      res.status = 404;
      res.set_content(answer.error(), "text/plain");
      return;
    }
    if (answer->security_policy) res.set_header("Content-Security-Policy", *answer->security_policy);
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(answer->body.begin(), answer->body.end()), answer->content_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "page server: cannot bind 127.0.0.1\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
