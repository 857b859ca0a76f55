// The activity log's commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds activity_list, activity_clear and activity_append to `table`.
void register_activity_commands(CommandTable& table);

}  // namespace kelvo
