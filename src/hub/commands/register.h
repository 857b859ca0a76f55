// The Figma and AI commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the nine Figma commands and the AI summary, status and search commands to
// `table` (the AI switch is among the settings commands).
void register_hub_commands(CommandTable& table);

}  // namespace kelvo
