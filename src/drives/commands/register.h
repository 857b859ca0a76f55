// The commands of drives and projects.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the drive registration, password, listing, search, mount and status, sidebar
// and portable-workspace commands to `table`.
void register_drive_commands(CommandTable& table);
// Adds the project commands (list, create, update, delete) to `table`.
void register_project_commands(CommandTable& table);

}  // namespace kelvo
