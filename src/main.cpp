// Program entry. The dictation program is assembled here as its subsystems land.
#include <cstdio>

#include "util/log.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  duz::log::install_console_logger();
  DUZ_INFO("vozozivorize_dod", "duzivuroveri starting");
  std::puts("duzivuroveri: the foundation is built; the windows and the dictation path are not there yet.");
  return 0;
}
