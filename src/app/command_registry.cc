#include "app/command_registry.h"

namespace kelvo {

CommandTable make_command_table() {
  CommandTable table;
  register_foundation_commands(table);
  register_app_commands(table);
  register_project_commands(table);
  register_drive_commands(table);
  return table;
}

}  // namespace kelvo
