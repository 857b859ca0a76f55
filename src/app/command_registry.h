// The one place where every feature's commands come together.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Commands of start-up and dispatch that the programs answer themselves.
void register_app_commands(CommandTable& table);

// A table holding the commands of every feature.
CommandTable make_command_table();

}  // namespace kelvo
