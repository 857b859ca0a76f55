// The Figma and AI commands, by name: each a service command on the blocking pool
// (core/service_command.h) without a wait bound of its own; every hub request inside
// has its own time-out ("timeout").
#include "hub/commands/register.h"

#include "core/service_command.h"
#include "hub/commands/hub_commands.h"

namespace kelvo {

void register_hub_commands(CommandTable& table) {
  using namespace hub;
  table.add("get_figma_integration_status", bind_service_command<&figma_status_command>());
  table.add("track_figma_file", bind_service_command<&figma_track_command>({"fileKey", "registerWebhook"}));
  table.add("disconnect_figma_integration", bind_service_command<&figma_disconnect_command>());
  table.add("list_figma_file_snapshots", bind_service_command<&figma_snapshots_command>({"fileKey"}));
  table.add("get_figma_version_preview", bind_service_command<&figma_preview_command>({"fileKey", "versionId"}));
  table.add("get_figma_version_preview_png_base64",
            bind_service_command<&figma_preview_png_command>(
                {"fileKey", "versionId", "previewUrl", "versionIdCandidates"}));
  table.add("compare_figma_versions",
            bind_service_command<&figma_compare_command>(
                {"fileKey", "leftVersionId", "rightVersionId", "renderNodeId"}));
  table.add("create_figma_restore_session", bind_service_command<&figma_restore_session_command>({"cloudVersionId"}));
  table.add("open_figma_file_in_desktop_app",
            bind_service_command<&figma_open_command>({"fileKey", "webUrl", "versionId"}));

  table.add("parse_ai_search_query", bind_service_command<&ai_search_query_command>({"query", "locale"}));
  // A file name may be as long as the drive's paths allow; a drive id 8 KiB.
  ServiceCommandOptions summary;
  summary.text_caps = {{"driveId", 8192}, {"fileName", 262144}};
  table.add("generate_local_history_ai_summary",
            bind_service_command<&ai_summary_command>({"driveId", "fileName", "versionId", "locale", "uiContext"},
                                                      std::move(summary)));
  table.add("get_ai_version_summary_status", bind_service_command<&ai_summary_status_command>());
}

}  // namespace kelvo
