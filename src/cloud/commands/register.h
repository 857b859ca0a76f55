// The cloud history's and the account's commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the account settings' and the account panel's commands to `table`.
void register_cloud_commands(CommandTable& table);

}  // namespace kelvo
