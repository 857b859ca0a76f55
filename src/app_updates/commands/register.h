// The update, diagnostics and usage-report commands in the command table.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// check_desktop_app_update and install_desktop_app_update (asynchronous, through the
// blocking jobs of core/blocking_job.h), check_local_update_test,
// local_update_test_mode_active, desktop_app_installed_version,
// export_diagnostics_bundle and the usage-report preference commands (synchronous).
void register_app_update_commands(CommandTable& table);

}  // namespace kelvo
