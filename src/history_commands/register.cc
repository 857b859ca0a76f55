// The version history commands, by name.
#include "history_commands/register.h"

#include "core/command_binding.h"
#include "history_commands/inject_commands.h"
#include "history_commands/restore_commands.h"

namespace kelvo {

void register_history_version_commands(CommandTable& table) {
  // Restoring and injecting versions.
  table.add("restore_local_history_version",
            bind_command<&history_commands::restore_local_history_version>({"driveId", "fileName", "versionId", "mode"}));
  table.add("history_inject_version",
            bind_command<&history_commands::history_inject_version>({"driveId", "fileName", "sourceVersionId"}));
}

}  // namespace kelvo
