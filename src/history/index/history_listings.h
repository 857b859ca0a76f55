// Listings across history documents: the side branches of every tracked file in
// every storage pool, the versions of Adobe AutoRecover files that matched no
// document, and the summary of one file's history. The branch listing
// writes nothing and takes no lock stripe (a document replaced meanwhile is read
// before or after its atomic replacement); the summary loads through
// local_history_get, which may take the file's stripe to write back what it derived.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// The most rows list_all_local_branches answers.
inline constexpr uint32_t kBranchListingMax = 2000;

// The takes and experiments of every history document (each "history.json" two
// folders below a folder of all_storage_pool_roots; a copy in each pool gives its own
// rows), newest head first (a stable sort on headTimestampMs), at most `limit` rows
// (0 counts as 1, more than kBranchListingMax as kBranchListingMax); collecting stops
// once `limit` rows are found. Per branch (id normalised, "main" and types other than
// "take" and "experiment" left out): the drive's trimmed name from the registry (none
// when unknown or blank; an unreadable registry knows no drive), the trimmed title, the
// stored head or else branch_head_version_id (no head: no row), the head version's
// timestamp (0 when no version has that id), the number of versions on the branch,
// pending when it has none or its stored base and head are the same non-blank id;
// never active. Documents that cannot be read are passed over; a folder that cannot be
// listed, or an entry that cannot be examined, fails the call with its I/O error.
IoResult<std::vector<LocalHistoryBranchRow>> list_all_local_branches(const std::filesystem::path& data_root,
                                                                     uint32_t limit);

// True when the version can be restored: a non-blank snapshotRel, else a non-blank
// cloud version id, else, on a WebDAV drive (`webdav`), a non-zero sizeBytes unless
// its source is exactly "cloud".
bool version_is_restorable(const LocalHistoryVersion& v, bool webdav);

// The summary of the file's history as local_history_get loads it (pool references
// resolved, no versions taken from the history index): its number of versions and of
// restorable ones (both saturating at 4294967295), whether any is pinned and whether
// any has a non-blank note. A version is restorable with a non-blank snapshotRel, else
// a non-blank cloud version id, else, on a WebDAV drive, a non-zero sizeBytes unless
// its source is "cloud". The arguments are answered unchanged as driveId and fileName.
// The load's error. The caller holds no stripe.
// The most rows list_adobe_autorecover_orphan_versions answers.
inline constexpr uint32_t kAutoRecoverOrphanListingMax = 200;

// The versions whose save reason is "adobe_autorecover_orphan" in every history
// document two folders below a folder of all_storage_pool_roots (documents that cannot
// be read, and those whose file name is one of the program's own storage paths or a
// stored Figma snapshot, are passed over), one row per drive id, file name and version
// id however many pools hold it, newest first (stable), at most `limit` (0 counts as 1,
// more than kAutoRecoverOrphanListingMax as that). A row holds the version's own
// values (the label by reason_label_or_default, the risk detail when not blank, the
// branch type of the version in its document), the drive's trimmed registered name
// (none when unknown or blank) and the file's stable id (stable_file_id_get). A folder
// that cannot be listed fails the call with its I/O error.
IoResult<std::vector<LocalHistoryVersionRow>> list_adobe_autorecover_orphan_versions(
    const std::filesystem::path& data_root, uint32_t limit);

// Whether any history document two folders below a folder of all_storage_pool_roots
// holds a version whose save reason is "adobe_autorecover_orphan" (the documents of the
// program's own storage paths included). Folders and documents that cannot be read are
// passed over; stops at the first such document. Never fails: false when nothing
// readable holds one. Reads every document in the worst case: off the main thread.
bool adobe_autorecover_orphans_exist(const std::filesystem::path& data_root);

// The file's summary over its versions as the timeline lists them (local_history_get
// with the pools resolved and near-duplicates folded): how many, how many restorable,
// whether one is pinned or noted; the load's failure.
IoResult<LocalHistoryFileSummaryRecord> local_history_file_summary(const AppState& state, std::string_view drive_id,
                                                                   std::string_view file_name);

}  // namespace kelvo::history
