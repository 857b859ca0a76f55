// The activity commands of activity/activity_commands.h, by name.
#include "core/command_binding.h"
#include "activity/commands/register.h"
#include "activity/activity_commands.h"

namespace kelvo {

void register_activity_commands(CommandTable& table) {
  table.add("activity_list", bind_command<&activity_list>({"limit"}));
  table.add("activity_clear", bind_command<&activity_clear>());
  table.add("activity_append", bind_command<&activity_append>({"kind", "meta"}));
}

}  // namespace kelvo
