// The registration of the asynchronous commands that read the timeline archive and
// list the local history: periods and file versions, queries and drill-downs, the
// archive overview and rebuild, the listings and searches, and the version page.
#pragma once

#include "core/command_table.h"

namespace kelvo::history_commands {

// Adds those commands to `table`.
void register_archive_read_commands(CommandTable& table);

}  // namespace kelvo::history_commands
