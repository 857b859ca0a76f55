// The team review and client-share commands.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the 13 team commands and the four share-link commands to `table`.
void register_collab_commands(CommandTable& table);

}  // namespace kelvo
