/*
 * Keeps small state files below the data root: one-value markers, append-only logs and one lock
 * per host. The functions that touch files ask installer_data_root anew, and without a root they
 * degrade instead of failing: markers read as none, marker writes do nothing, log lines go to
 * standard error and the lock covers this process alone. install_uxp holds a HostInstallLock while
 * it reads markers, installs and writes them back.
 */
#include "plugin_installers/installer_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "plugin_installers/installer_env.h"

namespace kelvo::plugin_installers {

namespace {

constexpr uint64_t kInstallerMarkerCap = 4096;

// The enum value is the index, so a fourth InstallHost needs a larger array as well as a case in
// host_lock_name.
std::mutex& host_mutex(InstallHost host) {
  static std::mutex mutexes[3];
  return mutexes[static_cast<int>(host)];
}

std::string_view host_lock_name(InstallHost host) {
  switch (host) {
    case InstallHost::photoshop: return "Metadata/photoshop-install.lock";
    case InstallHost::premiere: return "Metadata/premiere-install.lock";
    case InstallHost::illustrator: return "Metadata/illustrator-install.lock";
  }
  return "Metadata/install.lock";
}

}  // namespace

std::optional<std::string> read_installer_marker(std::string_view relative) {
  auto root = installer_data_root();
  if (!root) return std::nullopt;
  auto text = read_file_capped_at(*root / std::string(relative), kInstallerMarkerCap);
  if (!text.ok()) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(text.value());
  if (trimmed.empty()) return std::nullopt;
  // Copied because trimmed is a view into text, which ends with this function.
  return std::string(trimmed);
}

void write_installer_marker(std::string_view relative, std::string_view value) {
  auto root = installer_data_root();
  if (!root) return;
  (void)write_file_atomic_at(*root / std::string(relative), std::string(value) + "\n");
}

void append_installer_log(std::string_view relative, std::string_view prefix, std::string_view message) {
  // Standard error only when the log cannot take the line: a normal run prints nothing.
  const auto to_stderr = [&] {
    std::string stderr_line = std::string(prefix) + std::string(message) + "\n";
    std::fputs(stderr_line.c_str(), stderr);
  };
  auto root = installer_data_root();
  if (!root) return to_stderr();
  const std::filesystem::path file = *root / std::string(relative);
  // O_CREAT makes the file but not its folder, so the folder has to exist before the open.
  if (!create_dir_all(file.parent_path()).ok()) return to_stderr();
  // O_APPEND puts each write at the current end of the file, so processes sharing a log do not
  // overwrite one another's lines; O_NOFOLLOW refuses a link as the log file itself.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return to_stderr();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 is written as 0.
  const std::string line = "[" + std::to_string(seconds < 0 ? 0 : seconds) + "] " + std::string(message) + "\n";
  (void)write_all(fd.get(), line);
}

Result<HostInstallLock> HostInstallLock::acquire(InstallHost host) {
  HostInstallLock lock;
  auto root = installer_data_root();
  if (!root) {
    lock.mutex_ = std::unique_lock<std::mutex>(host_mutex(host));
    return lock;
  }
  auto file = ProcessFileLock::acquire(host_mutex(host), *root / std::string(host_lock_name(host)));
  if (!file.ok()) return failure(io_error_code(file.error()));
  lock.file_ = std::move(file).value();
  return lock;
}

}  // namespace kelvo::plugin_installers
