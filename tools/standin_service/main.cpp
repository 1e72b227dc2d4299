// standin_service: the loopback stand-in for every peer of the program (see standin.hpp).
//   standin_service (--grammar FILE.gram | --sentence TEXT...) [--port N] [--account-port N]
//                   [--quota N] [--fail ROUTE:SPEC]... [--log FILE] [--token-file FILE]
// The first line on standard output is one JSON object: {"port", "account_port", "ca_file",
// "connect_to"} (the values for DUZIVUROVERI_TEST_CONNECT_TO and DUZIVUROVERI_TEST_CA_FILE).
// Requests go to --log as JSON lines (standard error without it). --token-file writes a token
// the service accepts to that file (mode 0600), so it never shows in a process listing.
// Standard input takes JSON commands, one a line, each answered by one line:
//   {"cmd":"issue_token","tier":"pro"|null} → {"token":".."}
//   {"cmd":"fail","spec":"managed:limit"}   → {"ok":true}
// The service runs until SIGTERM or SIGINT (standard input closing does not stop it).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "standin_service/standin.hpp"

namespace {

using nlohmann::json;
using namespace duz::tools::standin;

int usage(const std::string& problem) {
  std::cerr << "standin_service: " << problem << "\n"
            << "usage: standin_service (--grammar FILE | --sentence TEXT...) [--port N] [--account-port N] [--quota N]\n"
            << "                       [--fail ROUTE:SPEC]... [--log FILE] [--token-file FILE]\n";
  return 2;
}

bool write_private(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  StandinOptions options;
  std::vector<std::string> sentences;
  std::string log_path, token_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v = arg.rfind("--", 0) == 0 ? value() : std::nullopt;
    if (!v) return usage("missing value of " + arg);
    try {
      if (arg == "--grammar") options.grammar_file = *v;
      else if (arg == "--sentence") sentences.push_back(*v);
      else if (arg == "--port") options.port = std::stoi(*v);
      else if (arg == "--account-port") options.account_port = std::stoi(*v);
      else if (arg == "--quota") options.quota_limit = std::stoll(*v);
      else if (arg == "--log") log_path = *v;
      else if (arg == "--token-file") token_path = *v;
      else if (arg == "--fail") {
        auto failure = parse_failure(*v);
        if (!failure) return usage(failure.error());
        options.failures.push_back(*failure);
      } else {
        return usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return usage("not a number: " + *v);
    }
  }
  if (options.grammar_file.empty() == sentences.empty()) return usage("give either --grammar or --sentence");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread started below inherits it
  signal(SIGPIPE, SIG_IGN);

  std::string made_grammar;
  if (!sentences.empty()) {
    made_grammar = (std::filesystem::temp_directory_path() / ("duz-standin-" + std::to_string(::getpid()) + ".gram"));
    std::ofstream(made_grammar) << jsgf_grammar(sentences);
    options.grammar_file = made_grammar;
  }
  std::ofstream log_file;
  if (!log_path.empty()) {
    log_file.open(log_path, std::ios::app);
    if (!log_file) return usage("cannot open the log " + log_path);
  }
  std::ostream& log = log_path.empty() ? std::cerr : log_file;

  try {
    StandinService service(options, log);
    if (!token_path.empty() && !write_private(token_path, service.issue_token())) {
      return usage("cannot write the token file " + token_path);
    }
    std::cout << json{{"port", service.port()},
                      {"account_port", service.account_port()},
                      {"ca_file", StandinService::ca_file()},
                      {"connect_to", service.connect_to()}}
                     .dump()
              << std::endl;

    std::thread commands([&service] {
      std::string line;
      while (std::getline(std::cin, line)) {
        const json command = json::parse(line, nullptr, false);
        const std::string cmd = command.is_object() ? command.value("cmd", "") : "";
        json answer = {{"ok", false}};
        if (cmd == "issue_token") {
          std::optional<std::string> tier = std::string("pro");
          if (command.contains("tier") && !command["tier"].is_string()) tier.reset();
          if (command.contains("tier") && command["tier"].is_string()) tier = command["tier"].get<std::string>();
          answer = {{"token", service.issue_token(tier)}};
        } else if (cmd == "fail") {
          auto failure = parse_failure(command.value("spec", ""));
          if (failure) service.add_failure(*failure);
          answer = failure ? json{{"ok", true}} : json{{"ok", false}, {"error", failure.error()}};
        }
        std::cout << answer.dump() << std::endl;
      }
    });
    commands.detach();  // a read of standard input cannot be interrupted; the process exits under it

    int received = 0;
    sigwait(&stop_signals, &received);
    service.stop();
  } catch (const std::exception& error) {
    std::cerr << "standin_service: " << error.what() << "\n";
    if (!made_grammar.empty()) std::filesystem::remove(made_grammar);
    return 1;
  }
  if (!made_grammar.empty()) std::filesystem::remove(made_grammar);
  return 0;
}
