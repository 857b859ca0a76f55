// The bodies of the update commands.
#pragma once

#include <optional>
#include <string>

#include "app_updates/update_feed.h"
#include "core/command_table.h"
#include "core/services.h"

namespace kelvo::app_updates {

// check_local_update_test: the local test feed's record, or null.
std::optional<DesktopAppUpdateInfo> check_local_update_test_command();

// local_update_test_mode_active: whether the local test feed is in use.
bool local_update_test_mode_active_command();

// desktop_app_installed_version: the running program's version text.
std::string desktop_app_installed_version();

// check_desktop_app_update: the check on the services' blocking pool, waited for at
// most the settings' bound (20 s), then "update_check_timeout" while the check runs
// on to its own time-outs unobserved.
CommandReply answer_update_check(const Services& services);

// install_desktop_app_update: the install (update_install.h) on the blocking pool,
// waited for without a bound of its own; null once the package installer has it.
CommandReply answer_update_install(const Services& services);

}  // namespace kelvo::app_updates
