// The registration of every subsystem's commands into one table.
#pragma once

#include "app/command_table.h"

namespace kelvo {

// Commands of the application foundation: activity log, settings and first run.
void register_foundation_commands(CommandTable& table);
// The settings and first-run commands (part of the foundation's).
void register_settings_commands(CommandTable& table);
// Commands of start-up and dispatch that the wrappers answer themselves.
void register_app_commands(CommandTable& table);
// The project commands: list, create, update and delete.
void register_project_commands(CommandTable& table);
// The drive registration and password commands.
void register_drive_commands(CommandTable& table);

// A table holding every command registered so far by all subsystems.
CommandTable make_command_table();

}  // namespace kelvo
