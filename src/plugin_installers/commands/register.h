// The plug-in installers' commands in the command table.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// retry_*_plugin_install, get_*_plugin_install_status (asynchronous) and
// reveal_bundled_* (synchronous) for Photoshop, Premiere Pro and Illustrator.
void register_plugin_installer_commands(CommandTable& table);

}  // namespace kelvo
