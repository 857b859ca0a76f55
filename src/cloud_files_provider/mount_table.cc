#include "cloud_files_provider/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace kelvo::cloud_files_provider {

namespace {

// Mount table fields escape space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(text[i + 1]) && digit(text[i + 2]) && digit(text[i + 3])) {
        out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  (void)::lseek(fd, 0, SEEK_SET);
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::optional<std::string> type_in(const std::string& table, const std::string& mount_point) {
  std::optional<std::string> found;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string::npos) end = table.size();
    const std::string_view line(table.data() + start, end - start);
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super
    std::vector<std::string_view> fields;
    size_t f = 0;
    while (f <= line.size()) {
      size_t sp = line.find(' ', f);
      if (sp == std::string_view::npos) sp = line.size();
      fields.push_back(line.substr(f, sp - f));
      f = sp + 1;
    }
    if (fields.size() < 7 || unescape(fields[4]) != mount_point) continue;
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        found = std::string(fields[i + 1]);
        break;
      }
    }
  }
  return found;
}

int run_fusermount(const std::filesystem::path& path, bool lazy) {
  std::vector<std::string> args{"fusermount3", "-u", "-q"};
  if (lazy) args.push_back("-z");
  args.push_back(path.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "fusermount3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return rc;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  // fusermount3 says only that it failed; a mount still there is one in use.
  return mount_type_at(path) ? EBUSY : 0;
}

}  // namespace

std::optional<std::string> mount_type_at(const std::filesystem::path& path) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return type_in(read_all(fd.get()), path.lexically_normal().string());
}

bool wait_for_mount_state(const std::filesystem::path& path, bool mounted, std::chrono::milliseconds limit) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const std::string point = path.lexically_normal().string();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Reading the table takes note of this state; poll reports the next change.
    if (type_in(read_all(fd.get()), point).has_value() == mounted) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLPRI, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return false;
  }
}

int unmount_at(const std::filesystem::path& path, bool lazy) {
  if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
  const int err = errno;
  if (err == EPERM) return run_fusermount(path, lazy);
  return err;
}

}  // namespace kelvo::cloud_files_provider
