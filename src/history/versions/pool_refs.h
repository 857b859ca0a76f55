// Completing each version's stored references from the storage pools.
#pragma once

#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// For every version: blank snapshotRel / thumbRel looked up in the pools
// (locate_version_content_pool), the cloud version id and pool id filled when found.
// Non-blank references stay. The pools setting is read once per call, and beyond a few
// versions to look up each pool's folder of the file is listed once
// (PoolFileListing) instead of asking for each file, and a version none of whose
// files the listings name is passed over (the look-up would find nothing). Never fails.
// With `thumbnails` false, only the content references (snapshotRel) are looked up:
// for a reader that shows no picture.
void local_history_resolve_pool_refs(const AppState& state, LocalHistory& doc, bool thumbnails = true);

}  // namespace kelvo::history
