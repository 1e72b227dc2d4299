#pragma once
// The program file and command line as they were when the process started. A restart runs
// this path again: once an update has renamed a new file over it, /proc/self/exe names the
// old, deleted image, so the path must be taken before.
#include <filesystem>
#include <string>
#include <vector>

namespace duz::framework {

struct ProgramFile {
  std::filesystem::path path;     // empty when /proc/self/exe could not be read
  std::vector<std::string> argv;  // the arguments, program name first
};

// Read once, while the program's static data is set up (before main runs).
const ProgramFile& program_file();

// Replaces the process with the program file and the same arguments; returns only on failure,
// with the system's reason.
std::string exec_program_file();

}  // namespace duz::framework
