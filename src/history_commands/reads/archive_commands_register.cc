/*
 * Fills the command table with the commands that read the archive and the local history. Each
 * entry ties a public command name to its handler, together with the argument names the handler's
 * parameters after the app state are filled from. Those names go by position, so reordering a
 * handler's parameters means reordering its list here.
 */
#include "history_commands/reads/archive_commands_register.h"

#include "core/command_binding.h"
#include "history_commands/reads/archive_overview_commands.h"
#include "history_commands/reads/archive_query_commands.h"
#include "history_commands/reads/listing_commands.h"
#include "history_commands/reads/timeline_commands.h"
#include "history_commands/reads/version_page_commands.h"

namespace kelvo::history_commands {

void register_archive_read_commands(CommandTable& table) {
  // Periods, a file's versions and milestones.
  table.add("timeline_list_period_buckets", bind_command<&timeline_list_period_buckets>({"scope", "parentKey"}));
  table.add("archive_catalog_list_periods", bind_command<&archive_catalog_list_periods>({"scope", "parentKey"}));
  table.add("timeline_list_file_versions",
            bind_command<&timeline_list_file_versions>({"driveId", "fileName", "limit"}));
  table.add("timeline_list_milestones",
            bind_command<&timeline_list_milestones>({"driveId", "fileName", "offset", "limit"}));
  table.add("timeline_list_milestones_all",
            bind_command<&timeline_list_milestones_all>({"driveId", "offset", "limit"}));

  // Queries and drill-downs.
  table.add("timeline_search_versions", bind_command<&timeline_search_versions>({"params"}));
  // Takes the same "params" as the search above, but its handler gives up the I/O lock before the
  // query, where the search keeps it throughout.
  table.add("archive_catalog_query_versions", bind_command<&archive_catalog_query_versions>({"params"}));
  // "params" may be absent here and in the hour drill-down, because both handlers take it as an
  // optional.
  table.add("archive_catalog_drill_day_versions",
            bind_command<&archive_catalog_drill_day_versions>({"dayKey", "params"}));
  table.add("archive_catalog_drill_hour_versions",
            bind_command<&archive_catalog_drill_hour_versions>({"hourKey", "params"}));

  // The overview and the rebuild.
  table.add("archive_catalog_list_years", bind_command<&archive_catalog_list_years>());
  table.add("archive_catalog_list_lod_seeds", bind_command<&archive_catalog_list_lod_seeds>());
  // Unlike in the drill-downs, "params" is not optional in this handler.
  table.add("archive_catalog_list_lod_seeds_filtered",
            bind_command<&archive_catalog_list_lod_seeds_filtered>({"params"}));
  table.add("archive_catalog_rebuild", bind_command<&archive_catalog_rebuild>());

  // Listings and searches across files, and a file's version page.
  table.add("list_all_local_branches", bind_command<&list_all_local_branches>({"limit"}));
  // "limit" stands before "offset" here, the reverse of the paged listings, so a list copied from
  // one of those would swap the two arguments.
  table.add("search_history_files", bind_command<&search_history_files>({"query", "limit", "offset"}));
  table.add("list_adobe_autorecover_orphan_versions",
            bind_command<&list_adobe_autorecover_orphan_versions>({"limit"}));
  table.add("list_local_history_versions_page",
            bind_command<&list_local_history_versions_page>({"driveId", "fileName", "offset", "limit"}));
}

}  // namespace kelvo::history_commands
