// The semantic merge's commands, by name.
#include "semantic_merge/commands/register.h"

#include "core/command_binding.h"
#include "semantic_merge/commands/merge_hints.h"
#include "semantic_merge/commands/open_semantic_merge.h"
#include "semantic_merge/commands/raster_region_merge.h"

namespace kelvo {

void register_semantic_merge_commands(CommandTable& table) {
  using namespace semantic_merge;
  // The names pair with the function's parameters by position, from drive_id onwards; the state
  // has no name here. The source and target version ids are both plain strings, so swapping their
  // names would still compile and merge in the opposite direction.
  table.add("history_merge_raster_region",
            bind_command<&history_merge_raster_region>({"driveId", "fileName", "sourceVersionId", "targetVersionId",
                                                        "rects", "saveMode", "selectionPreset",
                                                        "semanticLayerCandidates"}));
  table.add("history_get_adapter_merge_hints",
            bind_command<&history_get_adapter_merge_hints>(
                {"driveId", "fileName", "sourceVersionId", "targetVersionId"}));
  // Bound by position as well, so a parameter added to the function needs its name at the same
  // place in this list.
  table.add("history_open_semantic_merge_in_default_app",
            bind_command<&history_open_semantic_merge_in_default_app>(
                {"driveId", "fileName", "sourceVersionId", "targetVersionId", "saveMode", "selectionPreset",
                 "semanticLayerCandidates", "previewRegionCount", "autoApplyRequested", "applicationBundlePath"}));
}

}  // namespace kelvo
