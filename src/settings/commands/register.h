// The settings and first-run commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the settings and first-run commands to `table`.
void register_settings_commands(CommandTable& table);

}  // namespace kelvo
