// What a semantic merge between two versions of a Photoshop document could take over:
// the layers only the source has, and the texts, fonts and linked assets that differ.
// Each version's hints come from the operations it stored when it was captured; its
// content is read (at most 64 MiB) and analysed only where those name no layer; a
// version whose content is larger or cannot be read gets no analysed hints.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "core/command_table.h"

namespace kelvo::semantic_merge {

// The most bytes of a version's content the hints read; a larger version reads as empty.
inline constexpr uint64_t kMergeHintsContentCap = 67108864;

// The command. "invalid_input" for an empty or oversized drive id, file name or version
// id (or one starting "path:"); null for a file that is neither psd nor psb (nothing
// read); then under the I/O lock the history index's and the history's codes,
// "version_not_found", a snapshot that cannot be resolved when content is needed (its
// code); null when either version ends without hints; else the hints (adapterType,
// suggestion, the six difference lists, layerCandidates) as compact JSON.
Result<JsonText> history_get_adapter_merge_hints(AppState& state, const std::string& drive_id,
                                                 const std::string& file_name, const std::string& source_version_id,
                                                 const std::string& target_version_id);

}  // namespace kelvo::semantic_merge
