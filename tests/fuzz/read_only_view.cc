#include "fuzz/read_only_view.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace kelvo::testing {

namespace {

namespace fs = std::filesystem;

std::string refused(const std::string& what) { return what + " refused: " + std::strerror(errno); }

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash
// as octal escapes.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The mount points of this namespace at or below `top`, parents first.
std::vector<fs::path> mount_points_below(const fs::path& top) {
  std::vector<fs::path> out;
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  while (std::getline(info, line)) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the fifth field.
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) continue;
    const fs::path point = unescape_mount_point(line.substr(start, line.find(' ', start) - start));
    const fs::path inside = point.lexically_relative(top);
    if (!inside.empty() && *inside.begin() != "..") out.push_back(point);
  }
  return out;
}

// Whether `point` is where the copy of /proc, /sys or /dev (or a mount below them) lies.
bool kept_as_it_is(const fs::path& point, const fs::path& top) {
  const fs::path inside = point.lexically_relative(top);
  if (inside.empty() || inside == ".") return false;
  const fs::path first = *inside.begin();
  return first == "proc" || first == "sys" || first == "dev";
}

}  // namespace

std::string enter_read_only_view(const fs::path& writable, const fs::path& scratch) {
  if (::geteuid() != 0) return "not run as root";
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return "no working folder: " + ec.message();
  if (::unshare(CLONE_NEWNS) != 0) return refused("unshare(CLONE_NEWNS)");
  // From here on nothing mounted reaches the machine's namespace, nor comes back from it.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return refused("making the mounts private");
  if (::mount("/", scratch.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return refused("copying the mounts");
  auto undo = [&](std::string why) {
    ::umount2(scratch.c_str(), MNT_DETACH);
    return why;
  };
  mount_attr read_only{};
  read_only.attr_set = MOUNT_ATTR_RDONLY;
  for (const fs::path& point : mount_points_below(scratch)) {
    if (kept_as_it_is(point, scratch)) continue;
    if (::mount_setattr(AT_FDCWD, point.c_str(), AT_SYMLINK_NOFOLLOW, &read_only, sizeof read_only) != 0) {
      return undo(refused("making " + point.string() + " read-only"));
    }
  }
  const fs::path writable_copy = scratch / writable.relative_path();
  if (::mount(writable.c_str(), writable_copy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return undo(refused("binding " + writable.string()));
  }
  if (::chdir(scratch.c_str()) != 0) return undo(refused("entering the copy"));
  if (::syscall(SYS_pivot_root, ".", ".") != 0) {
    const std::string why = refused("pivot_root");
    (void)!::chdir(cwd.c_str());
    return undo(why);
  }
  // The machine's root now lies over the copy at "/": taken away, it leaves the copy.
  if (::umount2(".", MNT_DETACH) != 0) return refused("detaching the former root");
  if (::chdir(cwd.c_str()) != 0) return refused("returning to " + cwd.string());
  return "";
}

}  // namespace kelvo::testing
