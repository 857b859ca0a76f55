// The semantic merge's commands, by name.
#include "semantic_merge/commands/register.h"

#include "core/command_binding.h"

namespace kelvo {

void register_semantic_merge_commands(CommandTable& table) { (void)table; }

}  // namespace kelvo
