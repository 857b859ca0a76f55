// kelvon: what the user starts. "--help" and "--version" are answered here, before
// anything but the C++ library is loaded (app/kelvon_flags.h). A launch with no option
// (none, or a link) while the program runs is handed to the running copy from here too
// (os/process/launch_handover.h), so that a reopened window waits for no load of the
// program. For everything else this process becomes the desktop program, kelvo-core
// beside it (app/core_main.cc), with the same arguments and environment (exec: the same
// process, its name still the one it was started by).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/kelvon_flags.h"
#include "app/program_beside.h"
#include "os/process/launch_handover.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = kelvo::run_kelvon_info_flags(args, KELVO_VERSION, std::cout)) return *code;
  const bool has_option = args.size() > 1 && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) {
    return a.starts_with('-');
  });
  if (!has_option) {
    kelvo::Result<bool> handed = kelvo::desktop::hand_over_to_running_copy(args);
    if (!handed.ok()) {
      std::fprintf(stderr, "[kelvon] cannot take the single-instance guard: %s\n", handed.error().c_str());
      return 1;
    }
    if (*handed) return 0;
  }
  return kelvo::become_program_beside("kelvon", "kelvo-core", argv);
}
