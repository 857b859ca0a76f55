// The version history commands, by name.
#include "history_commands/register.h"

#include "core/command_binding.h"

namespace kelvo {

void register_history_version_commands(CommandTable& table) {
  (void)table;
}

}  // namespace kelvo
