/*
 * Looks up one mount point by reading the kernel's mount table in full, and can repeat that until
 * a caller's predicate holds. A wait keeps one descriptor open throughout, since the kernel tracks
 * changes per open file: one that lands between the read and the poll still ends the poll.
 */
#include "os/volumes/mount_point_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace kelvo {

namespace {

// Rewinds first, because the same descriptor is read again on every pass of a wait. A failed seek
// gives an empty string.
std::string read_from_start(int fd) {
  std::string out;
  char buf[65536];
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  while (true) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::optional<MountEntry> entry_at(int fd, const std::string& point) {
  auto table = parse_mountinfo(read_from_start(fd));
  if (!table.ok()) return std::nullopt;
  std::optional<MountEntry> found;
  for (const MountEntry& e : table->entries()) {
    // No early exit: mounts can be stacked on one point, and the later entry replaces the earlier.
    if (e.mount_point == point) found = e;
  }
  return found;
}

}  // namespace

std::optional<MountEntry> mount_at_point(const std::filesystem::path& path) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  return entry_at(fd.get(), path.lexically_normal().string());
}

bool wait_for_mount_at(const std::filesystem::path& path,
                       const std::function<bool(const std::optional<MountEntry>&)>& done,
                       std::chrono::milliseconds limit) {
  UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const std::string point = path.lexically_normal().string();
  // Fixed once, so wake-ups for unrelated mounts don't extend the wait: with a 500 ms limit, a
  // wake after 200 ms leaves at most 300 for the next poll.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Reading the table takes note of it; poll then reports the next change.
    if (done(entry_at(fd.get(), point))) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLPRI, 0};
    // A timeout or an interrupting signal also loops back, so the predicate is asked once more
    // before the deadline check gives up.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

bool wait_for_mount_point(const std::filesystem::path& path, bool mounted, std::chrono::milliseconds limit) {
  return wait_for_mount_at(path, [mounted](const std::optional<MountEntry>& e) { return e.has_value() == mounted; },
                           limit);
}

}  // namespace kelvo
