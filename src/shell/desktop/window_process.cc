#include "shell/desktop/window_process.h"

#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shell/desktop/window_protocol.h"

extern char** environ;

namespace kelvo::desktop {

namespace {

// The descriptor the child finds its end of the link at.
constexpr int kChildLinkFd = 3;

}  // namespace

Result<int> spawn_window_process(const std::string& argv0, const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return failure("socket_failed");
  int child_end = pair[1];
  if (child_end == kChildLinkFd) {
    // dup2 onto itself would keep close-on-exec: move it first.
    child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChildLinkFd + 1);
    ::close(pair[1]);
    if (child_end < 0) {
      ::close(pair[0]);
      return failure("socket_failed");
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 is not close-on-exec: only it crosses into the child.
  posix_spawn_file_actions_adddup2(&actions, child_end, kChildLinkFd);
  std::string first = argv0.empty() ? std::string("kelvon") : argv0;
  std::string flag = std::string(kWindowProcessFlag) + std::to_string(kChildLinkFd);
  std::vector<char*> args = {first.data(), flag.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.empty() ? "/proc/self/exe" : program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  if (rc != 0) {
    std::fprintf(stderr, "[desktop] cannot start a window process: %s\n", std::strerror(rc));
    ::close(pair[0]);
    return failure("spawn_failed");
  }
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return pair[0];
}

int window_process_fd(std::string_view arg) {
  if (!arg.starts_with(kWindowProcessFlag)) return -1;
  arg.remove_prefix(kWindowProcessFlag.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), fd);
  if (ec != std::errc() || end != arg.data() + arg.size() || fd < 0) return -1;
  return fd;
}

}  // namespace kelvo::desktop
