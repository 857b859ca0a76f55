// The host bridge's commands: the Live Guard migration notice.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the host bridge's commands to `table`.
void register_host_bridge_commands(CommandTable& table);

}  // namespace kelvo
