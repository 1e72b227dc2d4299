/*
 * Copies the executable's path and arguments from /proc during static initialisation, and later
 * runs that same program in place of the current process.
 */
#include "framework/program_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace duz::framework {

namespace {

ProgramFile read_program_file() {
  ProgramFile file;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) file.path = path;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // A NUL ends each argument, so "app\0-x\0" gives "app" and "-x"; two NULs in a row keep an empty
  // argument.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    file.argv.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return file;
}

// Taken during static initialisation, before anything can replace the file.
const ProgramFile g_program_file = read_program_file();

}  // namespace

const ProgramFile& program_file() { return g_program_file; }

std::string exec_program_file() {
  const ProgramFile& file = program_file();
  if (file.path.empty()) return "the program file is unknown";
  std::vector<std::string> args = file.argv;
  if (args.empty()) args.push_back(file.path.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change before execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful exec discards this process's memory, so output still in stdio buffers would be
  // lost.
  std::fflush(nullptr);
  ::execv(file.path.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace duz::framework
