// The semantic merge's commands: merging regions of raster versions, the merge hints
// of layered documents and preparing a merge in Photoshop.
#pragma once

#include "core/command_table.h"

namespace kelvo {

// Adds the semantic merge's commands to `table`.
void register_semantic_merge_commands(CommandTable& table);

}  // namespace kelvo
