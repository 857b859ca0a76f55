// The team review and client-share commands, by name: each a service command on the
// blocking pool (core/service_command.h).
#include "collab/commands/register.h"

#include "collab/commands/collab_commands.h"
#include "collab/share_links.h"
#include "core/service_command.h"

namespace kelvo {

// Each key list follows the order of the command function's parameters after the AppState:
// "projectId", "userId", "cursor", "limit" stand for project_id, user_id, cursor and limit.
// Parameter names are not visible to the template, so two swapped keys of the same type would
// compile and hand over the wrong values.
void register_collab_commands(CommandTable& table) {
  using namespace collab;
  table.add("team_collab_list_projects", bind_service_command<&list_projects_command>());
  table.add("team_collab_list_members", bind_service_command<&list_members_command>({"projectId"}));
  table.add("team_collab_list_member_versions",
            bind_service_command<&list_member_versions_command>({"projectId", "userId", "cursor", "limit"}));
  table.add("team_collab_list_activity", bind_service_command<&list_activity_command>({"projectId", "limit"}));
  // The key is what the interface sends; the C++ parameter is called `roots` and can be renamed
  // freely, the key cannot.
  table.add("team_collab_set_workspace_roots",
            bind_service_command<&set_workspace_roots_command>({"projectId", "workspaceRoots"}));
  table.add("team_collab_set_main_protected",
            bind_service_command<&set_main_protected_command>({"projectId", "mainProtected"}));
  table.add("team_collab_list_reviews", bind_service_command<&list_reviews_command>({"projectId"}));
  table.add("team_collab_create_review",
            bind_service_command<&create_review_command>({"projectId", "versionIds", "message"}));
  table.add("team_collab_respond_review",
            bind_service_command<&respond_review_command>({"projectId", "reviewId", "decision", "comment"}));
  table.add("team_collab_merge_review_to_main",
            bind_service_command<&merge_review_to_main_command>({"projectId", "reviewId"}));
  table.add("team_collab_list_locks", bind_service_command<&list_locks_command>({"projectId"}));
  // The plain release takes the file id alone, while the forced one below also needs the project.
  table.add("team_collab_release_lock", bind_service_command<&release_lock_command>({"stableFileId"}));
  table.add("team_collab_force_release_lock",
            bind_service_command<&force_release_lock_command>({"projectId", "stableFileId"}));

  // A file name may be as long as the drive's paths allow; a drive id 8 KiB.
  ServiceCommandOptions share_create;
  // The caps are matched by argument name, so these two keys must be spelled as in the key list
  // below.
  share_create.text_caps = {{"driveId", 8192}, {"fileName", 262144}};
  // The options are moved into the binding, so another command with caps needs its own object.
  table.add("create_client_share_link",
            bind_service_command<&create_share_link_command>(
                {"driveId", "fileName", "versionIds", "title", "message", "expiresInDays", "password"},
                std::move(share_create)));
  table.add("list_client_share_links",
            bind_service_command<&list_share_links_command>({"stableFileId", "limit", "cursor"}));
  table.add("get_client_share_link_detail", bind_service_command<&share_link_detail_command>({"shareId"}));
  table.add("revoke_client_share_link", bind_service_command<&revoke_share_link_command>({"shareId"}));
}

}  // namespace kelvo
