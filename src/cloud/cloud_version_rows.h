// Version rows completed from the local history: a row of the recent list or of a
// file's cloud versions takes what the file's own history says about the same version
// (branch, commit kind, semantic data, milestone, pin, size, pool) and the defaults
// every row needs (source, storage, branch type, reason label, the file's stable id).
#pragma once

#include <vector>

#include "core/app_state.h"
#include "history/records/recent_file_item.h"

namespace kelvo::cloud {

// One completed row per row, in order. Each file's history (by driveId and fileName,
// byte for byte) is read once per call, through the file-history handle; a history
// that cannot be read leaves its rows to the defaults. Per row:
//  - source "local" when absent; stableFileId the file's recorded id, or absent;
//  - the local version: the one whose id is the row's id, else one whose id or
//    cloudVersionId is the row's cloudVersionId. Found by id, the row's
//    cloudVersionId becomes the version's (absent when it has none) and a version with
//    one makes the source "cloud";
//  - from a found version: pinned and isMilestone or-ed; semanticMode and
//    semanticOperations when absent; a blank milestoneTitle, branchId or commitKind
//    the version's when not blank (else absent); a blank summary the version's
//    summary, else its milestone title (else absent); empty parentIds the version's;
//    an absent byteLength its sizeBytes when not 0; an absent storagePoolId its;
//  - storage {type "local"} when absent; branchType the type of the file's first branch
//    whose normalised id is the row's (trimmed, when not blank), else the row's own
//    when not blank, else the type of the id; reasonLabel by reason_label_or_default.
// Never fails.
std::vector<history::RecentFileItem> cloud_history_merge_version_rows(const AppState& state,
                                                                      std::vector<history::RecentFileItem> rows);

}  // namespace kelvo::cloud
