// kelvon: what the user starts. "--help" and "--version" are answered here, before
// anything but the C++ library is loaded (app/kelvon_flags.h); for everything else this
// process becomes the desktop program, kelvo-core beside it (app/core_main.cc), with the
// same arguments and environment (exec: the same process, its name still the one it
// was started by).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/kelvon_flags.h"

namespace {

constexpr const char* kCoreProgramName = "kelvo-core";

// kelvo-core in the folder of this program (/proc/self/exe: where it really is, links
// followed).
std::string core_program() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = path.rfind('/');
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return path.append(kCoreProgramName);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (std::optional<int> code = kelvo::run_kelvon_info_flags(args, KELVO_VERSION, std::cout)) return *code;
  const std::string core = core_program();
  ::execv(core.c_str(), argv);
  std::fprintf(stderr, "kelvon: cannot start %s: %s\n", core.c_str(), std::strerror(errno));
  return 1;
}
