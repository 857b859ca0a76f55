/*
 * Finds a sibling program through this process's own executable link and replaces the process with
 * it.
 */
#include "app/program_beside.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kelvo {

std::string program_beside_this_one(std::string_view name) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/opt/k/kelvon" becomes "/opt/k/", ready for the name.
  path.resize(slash == std::string::npos ? 0 : slash + 1);
  return path.append(name);
}

int become_program_beside(std::string_view who, std::string_view name, char** argv) {
  const std::string program = program_beside_this_one(name);
  ::execv(program.c_str(), argv);
  // Reached only when execv failed; saved before later calls can change it.
  const int error = errno;
  std::fprintf(stderr, "%.*s: cannot start %s: %s\n", static_cast<int>(who.size()), who.data(), program.c_str(),
               std::strerror(error));
  return 1;
}

}  // namespace kelvo
