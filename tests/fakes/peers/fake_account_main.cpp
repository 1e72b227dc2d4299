// The account-service fake as a process, for the page tests: prints its port on the first
// line, then serves until standard input closes. Each input line is one JSON command, answered
// by one JSON line:
//   {"cmd":"approve","code":"login-0001"}          → {"ok":true}
//   {"cmd":"expire","code":"login-0001"}           → {"ok":true}
//   {"cmd":"issue_token","tier":"pro"|null,"name":..,"email":..} → {"token":".."}
//   {"cmd":"script","method":"POST","path":"..","status":500,"body":"..","content_type":"..",
//    "delay_ms":0,"hold":false,"drop":false}        → {"ok":true}
//   {"cmd":"requests"}                             → [{"method","path","target","headers":{..},"body"}]
//   {"cmd":"logins"}                               → ["login-0001", ...]
// Options: --port N (0: any free port), --approve-at-once.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/peers/account_service.hpp"

// Commands are handled one at a time on this thread while the peer serves HTTP, so once a
// command's answer has been read, its effect is in place for the next request.
int main(int argc, char** argv) {
  using nlohmann::json;
  duz::fakes::AccountServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) options.port = std::stoi(argv[++i]);
    if (arg == "--approve-at-once") options.approve_at_once = true;
  }
  duz::fakes::FakeAccountService service(options);
  std::printf("%d\n", service.peer().port());
  // Output to a pipe is normally block-buffered; without the flush, a parent waiting for the port
  // would hang.
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    // Stands as the answer when the line is not JSON, is not an object or names an unknown
    // command, so each line handled still gets one reply.
    json answer = {{"ok", false}};
    const json command = json::parse(line, nullptr, false);
    const std::string cmd = command.is_object() ? command.value("cmd", "") : "";
    if (cmd == "approve") {
      answer = {{"ok", service.approve(command.value("code", ""))}};
    } else if (cmd == "expire") {
      answer = {{"ok", service.expire(command.value("code", ""))}};
    } else if (cmd == "issue_token") {
      duz::fakes::FakeAccount account;
      // Three cases: no `tier` key keeps the default "pro", a string sets that tier, and null or
      // any other type means no subscription.
      if (command.contains("tier")) {
        account.tier = command["tier"].is_string() ? std::optional(command["tier"].get<std::string>()) : std::nullopt;
      }
      account.name = command.value("name", account.name);
      account.email = command.value("email", account.email);
      answer = {{"token", service.issue_token(account)}};
    } else if (cmd == "script") {
      // Omitted fields fall back to a 200 with an empty JSON-typed body, sent without delay, hold
      // or drop.
      duz::fakes::Reply reply = duz::fakes::Reply::text(command.value("status", 200), command.value("body", ""),
                                                        command.value("content_type", "application/json"));
      reply.delay = std::chrono::milliseconds(command.value("delay_ms", 0));
      reply.never_answer = command.value("hold", false);
      reply.drop = command.value("drop", false);
      service.script(command.value("method", "GET"), command.value("path", "/"), std::move(reply));
      answer = {{"ok", true}};
    } else if (cmd == "requests") {
      answer = json::array();
      for (const auto& r : service.peer().requests()) {
        json headers = json::object();
        // A JSON object keeps one value per name, so if a header is repeated, the last one wins.
        for (const auto& [k, v] : r.headers) headers[k] = v;
        answer.push_back({{"method", r.method}, {"path", r.path}, {"target", r.target}, {"headers", headers},
                          {"body", r.body}});
      }
    } else if (cmd == "logins") {
      answer = service.login_codes();
    }
    // dump() without an indent escapes line breaks inside strings, so even a recorded multi-line
    // body stays on one line.
    std::printf("%s\n", answer.dump().c_str());
    std::fflush(stdout);
  }
  // Reached when standard input closes; the peer is stopped explicitly before `service` is
  // destroyed on return.
  service.peer().stop();
  return 0;
}
