#include "os/process/program_processes.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo {
namespace {

// The file name of the executable the link `/proc/<which>/exe` names; the errno of a
// link that cannot be read.
struct ExecutableName {
  std::string name;
  int error = 0;
};

ExecutableName executable_name(const std::string& which) {
  const std::string link = "/proc/" + which + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return {"", errno};
  target.resize(static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  const size_t slash = target.rfind('/');
  return {slash == std::string::npos ? target : target.substr(slash + 1), 0};
}

}  // namespace

bool pid_is_running_program(int pid) {
  if (pid < 1) return false;
  if (pid == ::getpid()) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const ExecutableName other = executable_name(std::to_string(pid));
  // Gone meanwhile, a process that has ended (its link is gone first) or a kernel thread.
  if (other.error == ENOENT || other.error == ESRCH) return false;
  if (other.error != 0) return true;  // not ours to look at: it may be ours all the same
  for (const char* name : {"kelvon", "kelvo-core", "kelvo-invoke", "kelvo-invoke-core"}) {
    if (other.name == name) return true;
  }
  const ExecutableName self = executable_name("self");
  return self.error == 0 && other.name == self.name;
}

}  // namespace kelvo
