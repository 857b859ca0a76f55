// Starting the program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/app.kelvo.desktop.desktop (XDG_CONFIG_HOME defaults to
// ~/.config), that starts the running program.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo {

inline constexpr std::string_view kAutostartEntryName = "app.kelvo.desktop.desktop";

// Writes (enabled) or removes (disabled) the autostart entry. The entry is written
// atomically (write_file_atomic_at: an exclusively created temporary file in the
// autostart folder, synced, renamed over the entry, folder synced; missing folders
// are made) and starts the program that runs now, as /proc/self/exe names it
// (launch_at_login_program_for). Removing an entry that is not there succeeds. Failures are
// the I/O error codes ("permission_denied", "disk_full", "io_error", ...). Starts no
// other program.
Status launch_at_login_apply(bool enabled);

// The program an entry written by `running` starts: `running` itself, or, when it is the
// desktop program kelvo-core that kelvon hands over to and a regular file kelvon is beside
// it, that kelvon (the program the launcher and the package name).
std::filesystem::path launch_at_login_program_for(const std::filesystem::path& running);

// The text of the autostart entry that starts `program` (an absolute path).
std::string launch_at_login_entry_text(std::string_view program);

}  // namespace kelvo
