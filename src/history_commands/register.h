// The commands through which the History page acts on versions and file histories.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the version history commands to `table`.
void register_history_version_commands(CommandTable& table);

}  // namespace kelvo
