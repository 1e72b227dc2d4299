/*
 * Hands the process arguments, environment and standard streams to run_transcribe_cli and exits
 * with the status it returns.
 */
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "transcribe_cli/cli.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  duz::log::install_console_logger();
  // Starts past argv[0], so args holds no program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    // Constructing a std::string from null is undefined; an unset variable becomes nullopt,
    // distinct from an empty one.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return duz::tools::run_transcribe_cli(args, env, std::cout, std::cerr);
}
