// Normalising a history document: version defaults, ordered annotations, a complete
// branch table and an active branch that names an existing branch.
//
// Documents reach memory from older builds, other storage pools and hand edits.
// Before a document is used by a command and before every save it is normalised here.
// Everything works in memory on a document the caller owns and nothing fails, except
// that history_active_branch_id loads the stored document.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// A version's defaults, in place: branchId "main" when absent or blank; commitKind
// "delta" when absent and snapshotRel ends in ".manifest.json" (exact case), else
// "snapshot" when absent; semanticMode "none" when absent; a blank summary made
// absent; a milestoneTitle equal (trimmed) to the non-blank trimmed note removed, and
// isMilestone cleared with it unless the version is pinned; then
// version_normalize_annotations.
void version_fill_defaults(LocalHistoryVersion& version);

// Normalises `doc` in place:
//  1. each version: version_fill_defaults, then version_infer_semantic_mode with the
//     document's fileName;
//  2. the branch table, rebuilt and sorted by branchId in byte order: the stored
//     branches with trimmed ids (blank ids dropped, a later duplicate replaces an
//     earlier one, a blank type taken from the id); an entry for every branchId a
//     version names (exactly as stored), with base = the first version's first parent
//     or own id and head = the branch's newest version by timestampMs (the later one
//     on equal times) unless the stored head names a still newer version of the
//     document; and always "main" (base and head the first version's id, if any);
//  3. activeBranchId: the branchId of the first branch whose normalised id equals the
//     normalised stored one, else that of the first branch whose normalised id is
//     "main".
// Idempotent.
void local_history_normalize(LocalHistory& doc);

// local_history_normalize of a document whose ids are unique and whose versions but
// those at `positions` are normalised already (a document as a save left it, with
// versions added since): only
// those versions are filled (step 1), the branch table and the active branch rebuilt
// from every version (steps 2 and 3). Then the same as local_history_normalize.
void local_history_normalize_versions_at(LocalHistory& doc, std::span<const size_t> positions);

// The file's active branch id: the stored document loaded (local_history_load),
// normalised in memory, its activeBranchId trimmed; none when the load fails or the id
// is blank. Nothing is written.
std::optional<std::string> history_active_branch_id(const std::filesystem::path& data_root,
                                                    std::string_view drive_id,
                                                    std::string_view file_name);

// The same through a read handle (file_history.h): one parse, no stripe.
std::optional<std::string> history_active_branch_id(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name);

// The same of a document the caller holds (normalised in a copy).
std::optional<std::string> history_active_branch_id(const LocalHistory& doc);

// Keeps, in order, the versions whose source is exactly "catalog_stub" and those whose
// reason local_drive_version_reason_filter passes for `drive_id`.
void versions_filter_by_reason(LocalHistoryVersions& versions, std::string_view drive_id);

}  // namespace kelvo::history
