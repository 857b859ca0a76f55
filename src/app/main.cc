// kelvon: what the user starts. "--help" and "--version" are answered here, before
// anything but the C++ library is loaded (app/kelvon_flags.h); for everything else this
// process becomes the desktop program, kelvo-core beside it (app/core_main.cc), with the
// same arguments and environment (exec: the same process, its name still the one it
// was started by).
#include <iostream>
#include <string>
#include <vector>

#include "app/kelvon_flags.h"
#include "app/program_beside.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = kelvo::run_kelvon_info_flags(args, KELVO_VERSION, std::cout)) return *code;
  return kelvo::become_program_beside("kelvon", "kelvo-core", argv);
}
