// The version history commands, by name.
#include "history_commands/register.h"

#include "core/command_binding.h"
#include "history_commands/branch_commands.h"
#include "history_commands/delete_commands.h"
#include "history_commands/link_commands.h"
#include "history_commands/merge_commands.h"
#include "history_commands/version_meta_commands.h"

namespace kelvo {

void register_history_version_commands(CommandTable& table) {
  // Version metadata, annotations, deletions, branches, merges and links.
  table.add("history_update_version_meta",
            bind_command<&history_commands::history_update_version_meta>(
                {"driveId", "fileName", "versionId", "pinned", "note", "tags", "isMilestone", "milestoneTitle"}));
  table.add("history_append_version_annotation",
            bind_command<&history_commands::history_append_version_annotation>(
                {"driveId", "fileName", "versionId", "note", "tags"}));
  table.add("history_delete_version_annotation",
            bind_command<&history_commands::history_delete_version_annotation>(
                {"driveId", "fileName", "versionId", "annotationId"}));
  table.add("history_delete_version", bind_command<&history_commands::history_delete_version>(
                                          {"driveId", "fileName", "versionId", "force"}));
  table.add("history_delete_file_history",
            bind_command<&history_commands::history_delete_file_history>({"driveId", "fileName", "force"}));
  table.add("history_create_branch",
            bind_command<&history_commands::history_create_branch>(
                {"driveId", "fileName", "fromVersionId", "branchId", "switchActive"}));
  table.add("history_delete_branch",
            bind_command<&history_commands::history_delete_branch>({"driveId", "fileName", "branchId"}));
  table.add("history_set_active_branch",
            bind_command<&history_commands::history_set_active_branch>({"driveId", "fileName", "branchId"}));
  table.add("history_update_branch_meta", bind_command<&history_commands::history_update_branch_meta>(
                                              {"driveId", "fileName", "branchId", "title", "note"}));
  table.add("history_merge_branch",
            bind_command<&history_commands::history_merge_branch>({"driveId", "fileName", "sourceBranchId"}));
  table.add("history_link_file_history", bind_command<&history_commands::history_link_file_history>(
                                             {"driveId", "fromFileName", "toFileName"}));
}

}  // namespace kelvo
