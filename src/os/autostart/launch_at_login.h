// Starting the program when the user logs in: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/app.kelvo.desktop.desktop (XDG_CONFIG_HOME defaults to
// ~/.config), that starts the running program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo {

inline constexpr std::string_view kAutostartEntryName = "app.kelvo.desktop.desktop";

// Writes (enabled) or removes (disabled) the autostart entry. The entry is written
// atomically (write_file_atomic_at: an exclusively created temporary file in the
// autostart folder, synced, renamed over the entry, folder synced; missing folders
// are made) and starts the program that runs now, as /proc/self/exe names it. Removing an entry that is not there succeeds. Failures are
// the I/O error codes ("permission_denied", "disk_full", "io_error", ...). Starts no
// other program.
Status launch_at_login_apply(bool enabled);

// The text of the autostart entry that starts `program` (an absolute path).
std::string launch_at_login_entry_text(std::string_view program);

}  // namespace kelvo
