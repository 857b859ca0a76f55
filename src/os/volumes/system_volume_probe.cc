/*
 * Answers the volume layer's questions from the running Linux system by reading files, resolving
 * links and asking the environment and password database. The methods share only the two paths set
 * at construction, and nothing is cached, so a later call sees later mounts. Reading the mount
 * table and canonicalising a path report error codes, while the removable check turns a failed
 * lookup into false.
 */
#include "os/volumes/system_volume_probe.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/io_error.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMountinfoBytes = 16u * 1024 * 1024;

std::string errno_code(int errnum) { return io_error_code(IoError::from_errno(errnum)); }

// A small text file of /sys, at most 64 bytes; nothing when it cannot be read.
std::optional<std::string> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Resolving the link matters to is_removable_device, which may step to the parent folder: the
// parent of a partition's real folder is its disk, the parent of the link is not.
std::optional<fs::path> resolved_dir(const fs::path& link) {
  std::error_code ec;
  fs::path dir = fs::canonical(link, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

SystemVolumeProbe::SystemVolumeProbe(fs::path mountinfo_file, fs::path sys_root)
    : mountinfo_file_(std::move(mountinfo_file)), sys_root_(std::move(sys_root)) {}

Result<std::string> SystemVolumeProbe::mountinfo_text() const {
  const int fd = ::open(mountinfo_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno_code(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the error of the read is saved first.
      const int err = errno;
      ::close(fd);
      return failure(errno_code(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The check follows the append, so the text can pass the cap by at most one buffer before
    // reading is given up.
    if (text.size() > kMaxMountinfoBytes) {
      ::close(fd);
      return failure("file_too_large");
    }
  }
  ::close(fd);
  return text;
}

bool SystemVolumeProbe::is_removable_device(const MountEntry& entry) const {
  std::optional<fs::path> dir;
  // Major 0 is no real block device number; btrfs mounts show one, for example, so only the source
  // name can then lead to a disk.
  if (entry.major != 0) {
    dir = resolved_dir(sys_root_ / "dev" / "block" /
                       (std::to_string(entry.major) + ":" + std::to_string(entry.minor)));
  }
  if (!dir && entry.source.starts_with("/dev/")) {
    std::error_code ec;
    fs::path device = fs::canonical(entry.source, ec);  // /dev/disk/by-label/X -> /dev/sdb1
    if (ec) device = entry.source;
    const std::string name = device.filename().string();
    if (!name.empty()) dir = resolved_dir(sys_root_ / "class" / "block" / name);
  }
  if (!dir) return false;
  std::error_code ec;
  // For sdb1 the resolved folder ends in "sdb/sdb1" and holds a "partition" file, so the flag is
  // read from "sdb" instead.
  if (fs::exists(*dir / "partition", ec)) dir = dir->parent_path();
  const std::optional<std::string> flag = read_small_file(*dir / "removable");
  // Only the start is compared because the file's text ends in a newline.
  return flag && flag->starts_with("1");
}

fs::path SystemVolumeProbe::home_folder() const {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

Result<fs::path> SystemVolumeProbe::canonical_path(const fs::path& path) const {
  if (path.empty()) return failure("invalid_input");
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (!ec) absolute = fs::weakly_canonical(absolute, ec);
  if (ec) return failure(errno_code(ec.value()));
  std::string text = absolute.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace kelvo
