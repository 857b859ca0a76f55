// The installers' own files under their data root (installer_env.h): the version and
// digest markers, the install logs, and the lock of each host.
//
// A marker holds one value and a line feed; it reads as the file's text trimmed (none
// when missing, unreadable, not a regular file or blank) and is written atomically.
// A log line is "[<Unix seconds>] <message>", appended; every message also goes to
// standard error behind its installer's prefix ("[uxp-install] ", "[illustrator-cep] ").
// Without a data root markers read as none, and writes and log files are skipped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_lock.h"
#include "base/result.h"

namespace kelvo::plugin_installers {

// The marker at `relative` (below the data root, "Metadata/…").
std::optional<std::string> read_installer_marker(std::string_view relative);
// Writes `value` and a line feed to the marker; failures are ignored.
void write_installer_marker(std::string_view relative, std::string_view value);

// Appends one line to the log at `relative`; only a line the log cannot take (no data
// root, the file cannot be opened) is printed to standard error behind `prefix`.
void append_installer_log(std::string_view relative, std::string_view prefix, std::string_view message);

// The hosts whose installs are kept apart from each other's runs.
enum class InstallHost { photoshop, premiere, illustrator };

// Waits for the host's install lock: a mutex of this process, then the flock of
// "Metadata/<host>-install.lock" below the data root (other processes). One install
// run of a host holds it throughout, so a start-up check and a retry never remove and
// copy at once. Without a data root only the mutex is taken. Fails with the lock
// file's error code.
class HostInstallLock {
 public:
  static Result<HostInstallLock> acquire(InstallHost host);
  HostInstallLock(HostInstallLock&&) noexcept = default;
  HostInstallLock& operator=(HostInstallLock&&) noexcept = default;

 private:
  HostInstallLock() = default;
  std::unique_lock<std::mutex> mutex_;
  ProcessFileLock file_;
};

}  // namespace kelvo::plugin_installers
