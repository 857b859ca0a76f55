// The project commands, bound to their bodies (drives/project_commands.h).
#include "core/command_binding.h"
#include "drives/commands/register.h"
#include "drives/project_commands.h"

namespace kelvo {

// Argument names pair by position with what each body takes from the caller, so update_project's
// id must stay ahead of project; list_projects takes nothing and names nothing.
void register_project_commands(CommandTable& table) {
  table.add("list_projects", bind_command<&list_projects>());
  table.add("create_project", bind_command<&create_project>({"project"}));
  table.add("update_project", bind_command<&update_project>({"id", "project"}));
  table.add("delete_project", bind_command<&delete_project>({"id"}));
}

}  // namespace kelvo
