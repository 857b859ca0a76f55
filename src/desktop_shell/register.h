// The desktop shell's commands, by name: the week report and its preferences, and
// the shell integration (revealing and opening files, the desktop's applications).
#pragma once

#include "core/command_table.h"

namespace kelvo {

void register_desktop_shell_commands(CommandTable& table);

}  // namespace kelvo
