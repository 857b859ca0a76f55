/*
 * Enters the two notice functions in the caller's table, each under its own function name and
 * wrapped by bind_command.
 */
#include "host_bridge/commands/register.h"

#include "core/command_binding.h"
#include "host_bridge/commands/live_guard_notice_commands.h"

namespace kelvo {

void register_host_bridge_commands(CommandTable& table) {
  table.add("ack_live_guard_v2_migration_notice", bind_command<&ack_live_guard_v2_migration_notice>());
  table.add("get_live_guard_v2_migration_notice", bind_command<&get_live_guard_v2_migration_notice>());
}

}  // namespace kelvo
