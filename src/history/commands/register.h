// The history feature's commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the history location and storage pool commands to `table`.
void register_history_commands(CommandTable& table);

}  // namespace kelvo
