// The version history commands, by name.
#include "history_commands/register.h"

#include "core/command_binding.h"
#include "history_commands/edits/branch_commands.h"
#include "history_commands/edits/delete_commands.h"
#include "history_commands/edits/link_commands.h"
#include "history_commands/edits/merge_commands.h"
#include "history_commands/edits/version_meta_commands.h"
#include "history_commands/maintenance/cache_commands.h"
#include "history_commands/maintenance/full_backup_commands.h"
#include "history_commands/maintenance/live_guard_query_commands.h"
#include "history_commands/maintenance/live_guard_settings_commands.h"
#include "history_commands/maintenance/maintenance_commands.h"
#include "history_commands/maintenance/safety_commands.h"
#include "history_commands/open/open_commands.h"
#include "history_commands/open/prefetch_commands.h"
#include "history_commands/previews/preview_commands.h"
#include "history_commands/previews/replay_commands.h"
#include "history_commands/previews/thumb_priority_commands.h"
#include "history_commands/reads/archive_commands_register.h"
#include "history_commands/reads/compare_commands.h"
#include "history_commands/reads/history_document_commands.h"
#include "history_commands/reads/preflight_commands.h"
#include "history_commands/reads/recent_commands.h"
#include "history_commands/reads/search_commands.h"
#include "history_commands/restore/checkpoint_commands.h"
#include "history_commands/restore/inject_commands.h"
#include "history_commands/restore/restore_commands.h"

namespace kelvo {

// Ties each command name to its function and to the names of the arguments a caller sends. The
// names are matched to the function's parameters by position, and `AppState` is not among them:
// `search_all_local_versions(state, query, limit)` is bound with "query" and "limit". A parameter
// added, removed or moved in a function therefore needs the same change in its list here, and a
// renamed string changes what callers must send.
void register_history_version_commands(CommandTable& table) {
  using namespace history_commands;
  // Restoring and injecting versions.
  table.add("restore_local_history_version",
            bind_command<&restore_local_history_version>({"driveId", "fileName", "versionId", "mode"}));
  // The version to inject is called "sourceVersionId" here, while the restore above calls its
  // version "versionId"; a caller has to use the name of the command it calls.
  table.add("history_inject_version",
            bind_command<&history_inject_version>({"driveId", "fileName", "sourceVersionId"}));

  // Checkpoints, the full backup, the safety summary and orphans, caches, Live Guard
  // and AutoRecover settings.
  table.add("history_create_user_checkpoint", bind_command<&history_create_user_checkpoint>({"driveId", "fileName"}));
  // This function takes no `AppState`, yet is bound like the others, with the names starting at
  // its first parameter. The command stays callable although it cannot succeed: well-formed
  // arguments get "live_guard_disabled", malformed ones "invalid_input".
  table.add("history_create_live_guard_checkpoint",
            bind_command<&history_create_live_guard_checkpoint>({"driveId", "fileName"}));
  // Bound without a name list because the command takes nothing from the caller; the other
  // bindings with empty parentheses follow the same form.
  table.add("history_full_backup_and_prune_oldest", bind_command<&history_full_backup_and_prune_oldest>());
  table.add("history_get_safety_status", bind_command<&history_get_safety_status>({"driveId"}));
  table.add("history_list_orphan_file_histories",
            bind_command<&history_list_orphan_file_histories>({"driveId", "limit", "excludeFileName"}));
  table.add("get_cache_size", bind_command<&get_cache_size>());
  table.add("clear_app_cache", bind_command<&clear_app_cache>());
  table.add("set_live_guard_staging_root", bind_command<&set_live_guard_staging_root>({"path"}));
  table.add("set_live_guard_comfort_preset", bind_command<&set_live_guard_comfort_preset>({"preset"}));
  table.add("set_live_guard_max_checkpoint_bytes", bind_command<&set_live_guard_max_checkpoint_bytes>({"maxBytes"}));
  table.add("get_live_guard_background_timing", bind_command<&get_live_guard_background_timing>());
  table.add("set_adobe_autorecover_enabled", bind_command<&set_adobe_autorecover_enabled>({"enabled"}));
  table.add("get_adobe_autorecover_status", bind_command<&get_adobe_autorecover_status>());
  table.add("get_host_bridge_status", bind_command<&get_host_bridge_status>());
  table.add("timeline_archive_wipe_dev", bind_command<&timeline_archive_wipe_dev>({"full"}));

  // Version metadata, annotations, deletions, branches, merges and links.
  table.add("history_update_version_meta",
            bind_command<&history_update_version_meta>(
                {"driveId", "fileName", "versionId", "pinned", "note", "tags", "isMilestone", "milestoneTitle"}));
  // The first three names locate the version, in the order used by the other commands on a single
  // version; what is specific to the command follows them.
  table.add("history_append_version_annotation",
            bind_command<&history_append_version_annotation>(
                {"driveId", "fileName", "versionId", "note", "tags"}));
  // An annotation is addressed through its version, so the id of the annotation alone is not
  // enough and comes last.
  table.add("history_delete_version_annotation",
            bind_command<&history_delete_version_annotation>(
                {"driveId", "fileName", "versionId", "annotationId"}));
  // "force" is fourth here but third in the file-wide deletion below, which has no "versionId";
  // copying one list to the other would shift the arguments.
  table.add("history_delete_version", bind_command<&history_delete_version>(
                                          {"driveId", "fileName", "versionId", "force"}));
  table.add("history_delete_file_history",
            bind_command<&history_delete_file_history>({"driveId", "fileName", "force"}));
  // The version to branch from comes before the new branch's id. Both are ids, so the order of the
  // names is what keeps them apart.
  table.add("history_create_branch",
            bind_command<&history_create_branch>(
                {"driveId", "fileName", "fromVersionId", "branchId", "switchActive"}));
  table.add("history_delete_branch",
            bind_command<&history_delete_branch>({"driveId", "fileName", "branchId"}));
  table.add("history_set_active_branch",
            bind_command<&history_set_active_branch>({"driveId", "fileName", "branchId"}));
  table.add("history_update_branch_meta", bind_command<&history_update_branch_meta>(
                                              {"driveId", "fileName", "branchId", "title", "note"}));
  // Only the source branch is named. The target is not an argument, so the caller cannot choose it
  // in this call.
  table.add("history_merge_branch",
            bind_command<&history_merge_branch>({"driveId", "fileName", "sourceBranchId"}));
  // "cloudVersionId" comes after "maxPx" here but directly after "versionId" in
  // `get_preflight_info`. Its place differs from command to command, so take it from the
  // function's signature and not from a neighbouring entry.
  table.add("history_get_version_preview_png_base64",
            bind_command<&history_get_version_preview_png_base64>(
                {"driveId", "fileName", "versionId", "maxPx", "cloudVersionId"}));
  // The live file has no version, so both version ids drop out and "maxPx" moves up to third
  // place.
  table.add("history_get_live_file_preview_png_base64",
            bind_command<&history_get_live_file_preview_png_base64>({"driveId", "fileName", "maxPx"}));
  // The text and the timeline comparison take the same four names, source before target. Only the
  // command name and the bound function tell them apart, so a change to one list is worth checking
  // against the other.
  table.add("history_get_text_compare_result",
            bind_command<&history_get_text_compare_result>(
                {"driveId", "fileName", "sourceVersionId", "targetVersionId"}));
  table.add("history_get_timeline_compare_result",
            bind_command<&history_get_timeline_compare_result>(
                {"driveId", "fileName", "sourceVersionId", "targetVersionId"}));
  table.add("get_preflight_info",
            bind_command<&get_preflight_info>({"driveId", "fileName", "versionId", "cloudVersionId"}));
  // One "driveId" covers both file names, so a request has no way to name files on two drives.
  // "fromFileName" comes first; exchanging the two names would reverse the direction of the link.
  table.add("history_link_file_history", bind_command<&history_link_file_history>(
                                             {"driveId", "fromFileName", "toFileName"}));

  // Opening a version in its application, preparing its copy ahead, share links.
  table.add("open_history_version_in_default_app",
            bind_command<&open_history_version_in_default_app>(
                {"driveId", "fileName", "versionId", "applicationBundlePath", "forceIsolated",
                 "reuseIsolatedSibling", "cloudVersionId", "stableFileId"}));
  // Takes five of the eight arguments of the open command above, in the same relative order. The
  // application path, "reuseIsolatedSibling" and "stableFileId" are left out, so a caller cannot
  // pass them when preparing a copy.
  table.add("prefetch_history_version_for_open",
            bind_command<&prefetch_history_version_for_open>(
                {"driveId", "fileName", "versionId", "forceIsolated", "cloudVersionId"}));
  // Neither drive nor file name is passed: the file is identified by its stable id alone, under
  // the same name that `LocalHistoryVersionsPage` uses for it in its reply.
  table.add("resolve_client_share_navigation",
            bind_command<&resolve_client_share_navigation>({"stableFileId", "cloudVersionId"}));

  // Thumbnails ahead of the capture order.
  table.add("history_warm_version_thumbs",
            bind_command<&history_warm_version_thumbs>({"driveId", "fileName", "versionIds"}));
  // Takes a single "versionId", where the warming command above takes a list under "versionIds".
  table.add("history_focus_version_for_thumbs",
            bind_command<&history_focus_version_for_thumbs>({"driveId", "fileName", "versionId"}));

  // Recent work, a file's whole history, the Live Guard queries and the reset
  // (asynchronous).
  table.add("history_list_recent_files", bind_command<&history_list_recent_files>({"driveId", "limit"}));
  // This command and the next each take one argument with a plural name, not the usual drive and
  // file pair, so the subjects of the request travel inside that argument.
  table.add("history_get_recent_event_meta", bind_command<&history_get_recent_event_meta>({"events"}));
  table.add("history_get_local_history_summaries", bind_command<&history_get_local_history_summaries>({"files"}));
  table.add("get_local_history", bind_command<&get_local_history>({"driveId", "fileName"}));
  // Has the same arguments as `get_local_history`, so a caller switches between the two by the
  // command name alone.
  table.add("get_local_history_quick", bind_command<&get_local_history_quick>({"driveId", "fileName"}));
  table.add("get_live_guard_active_summary", bind_command<&get_live_guard_active_summary>());
  table.add("get_live_guard_target_file", bind_command<&get_live_guard_target_file>());
  table.add("get_live_guard_debug_info", bind_command<&get_live_guard_debug_info>());
  table.add("get_live_guard_history", bind_command<&get_live_guard_history>());
  // Neither this reset nor the next takes an argument, so a caller cannot narrow either one to a
  // drive or a file.
  table.add("reset_all", bind_command<&reset_all>());
  table.add("reset_file_provider", bind_command<&reset_file_provider>());

  // The search over every local version.
  table.add("search_all_local_versions", bind_command<&search_all_local_versions>({"query", "limit"}));

  // The replay video of a file's versions.
  table.add("export_version_replay_mp4",
            bind_command<&export_version_replay_mp4>(
                {"driveId", "fileName", "versionIds", "playOrder", "speed", "maxPx", "outputPath"}));

  // The timeline, the archive and the listings across files (asynchronous).
  register_archive_read_commands(table);
}

}  // namespace kelvo
