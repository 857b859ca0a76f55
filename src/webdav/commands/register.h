// The commands the WebDAV client answers: the connection test.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds test_connection to `table`.
void register_webdav_commands(CommandTable& table);

}  // namespace kelvo
