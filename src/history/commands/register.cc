// The history commands, by name.
#include "history/commands/register.h"

#include "core/command_binding.h"
#include "history/index/usage_summary.h"
#include "history/location/history_location_commands.h"
#include "history/location/history_migration_commands.h"
#include "history/location/storage_pool_eviction_commands.h"

namespace kelvo {

// Each entry ties a public command name to a function in `history`. The function is a template
// argument, so a renamed or missing one fails to compile, whereas the strings are not checked by
// the compiler: changing one changes what callers must send.
void register_history_commands(CommandTable& table) {
  table.add("get_history_folder", bind_command<&history::get_history_folder>());
  table.add("get_history_folder_status", bind_command<&history::get_history_folder_status>());
  table.add("clear_history_folder", bind_command<&history::clear_history_folder>());
  table.add("set_history_storage_cloud_history", bind_command<&history::set_history_storage_cloud_history>());
  table.add("get_history_storage_pools_config", bind_command<&history::get_history_storage_pools_config>());
  // The braces hold argument names, here the single "config"; entries without braces pass no
  // names.
  table.add("set_history_storage_pools_config", bind_command<&history::set_history_storage_pools_config>({"config"}));
  table.add("get_history_storage_pools_volume_hints",
            bind_command<&history::get_history_storage_pools_volume_hints>());
  // Four names are listed here and only the last two for the clearing command below, so keep
  // "migrate" and "deleteExisting" spelled alike in both.
  table.add("set_history_folder_with_migrate",
            bind_command<&history::set_history_folder_with_migrate>({"path", "bookmark", "migrate", "deleteExisting"}));
  table.add("clear_history_folder_with_migrate",
            bind_command<&history::clear_history_folder_with_migrate>({"migrate", "deleteExisting"}));
  table.add("run_storage_pool_eviction_batch",
            bind_command<&history::run_storage_pool_eviction_batch>({"targetPoolId", "maxVersions"}));
  table.add("get_history_usage_summary", bind_command<&history::get_history_usage_summary>({"forceRefresh"}));
}

}  // namespace kelvo
