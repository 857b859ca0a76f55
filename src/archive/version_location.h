// Where a version's bytes lie: the History-relative paths of its content file and
// thumbnail, its cloud version id and the storage pool that holds it, found in the
// history documents first, then in the timeline archive, then in the storage pools'
// folders. Restoring, opening, previewing and exporting a version ask here. A stored
// thumbnail's source may be read from the archive alone where the archive answers for
// the file (timeline_archive_version_source).
//
// Nothing here writes to the archive or the pools, and nothing is cached: every call
// reads the documents it needs again, without the file's lock stripe (a concurrent
// save is seen before or after it). The archive lookup holds the archive lock for its
// one statement and takes no other lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

// The drive under which versions that exist only in the cloud history are listed; a
// version id there is its cloud version id.
inline constexpr std::string_view kCloudHistoryDriveId = "__cloud_history_server__";
// The Live Guard slot's pseudo-version id: never a stored version, never resolved.
inline constexpr std::string_view kLiveGuardSlotVersionId = "live_guard_slot";

// Where one version's bytes lie.
struct VersionSource {
  std::string snapshot_rel;  // content file (full snapshot or delta manifest); may be empty
  std::string thumb_rel;     // may be empty
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> storage_pool_id;  // absent: the history root
  // The version's contentHash from its history document, the stored content is checked
  // against it (history/chunks/version_content.h); absent when no document gives one
  // (the archive keeps no hash): the content is then read unverified.
  std::optional<std::string> content_hash;

  bool operator==(const VersionSource&) const = default;
};

// A VersionSource together with the history document it was read from, when one was.
struct VersionLocation {
  VersionSource source;
  std::optional<history::LocalHistory> history;
};

// One version's row of the archive, joined with its file's row.
struct ArchiveLocationRow {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  std::string snapshot_rel;
  std::string thumb_rel;
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> storage_pool_id;

  bool operator==(const ArchiveLocationRow&) const = default;
};

// The cloud id is the trimmed `cloud_version_id` when it is given and not blank;
// otherwise, on the cloud history's drive (trimmed drive id) with a non-blank version
// id, the trimmed version id; otherwise none. The location of the version
// (timeline_resolve_version_location, with the arguments as given): a non-blank cloud
// version id it holds stays, else the cloud id (when any) is set; its document is
// dropped. When the location is not found: with a cloud id a cloud-only source (empty
// paths, that id, no pool), without one "version_not_found".
Result<VersionSource> resolve_version_source(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name, std::string_view version_id,
                                             const std::optional<std::string>& cloud_version_id);

// resolve_version_source for a caller that has read the file's history already:
// `known` (the document as its handle opened it). When `known` is the document of
// exactly this drive and file and holds the version with a non-blank snapshotRel or
// cloud version id, its references are used (completed from the pools as above) and
// no document is read; otherwise the same search as above.
Result<VersionSource> resolve_version_source(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name, std::string_view version_id,
                                             const std::optional<std::string>& cloud_version_id,
                                             const history::LocalHistory& known);

// resolve_version_source, also giving the history document the location was read
// from (none when it came from the archive or the pools, or is cloud-only), for a
// caller that needs the version's record too without reading the documents again.
Result<VersionLocation> resolve_version_source_located(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, std::string_view version_id,
                                                       const std::optional<std::string>& cloud_version_id);

// The version's location, or "version_not_found" (at once for kLiveGuardSlotVersionId):
//  1. the document of timeline_resolve_history_doc: the version's references there,
//     completed from the pools (locate_version_content_pool; "version_not_found" when
//     the document lacks the version), and its contentHash, with the document;
//  2. else the archive's row of the version when it belongs to this drive and file
//     (both sides trimmed): its paths as they are, its cloud and pool ids when not
//     blank; the archive keeps no content hash, so the hash is the version's in the
//     document at the current and then the legacy path, when one holds it; another
//     file's row, no row or a failed lookup go on to 3;
//  3. else the pools' folders: the thumbnail probe and the content probe
//     (locate_version_thumb_pool, locate_version_blob_pool); nothing found is
//     "version_not_found"; the cloud id and the content hash from the document at the
//     current and then the legacy path (each the first that gives one, as
//     history_doc_cloud_version_id); the pool is the thumbnail's when it lies in a
//     secondary pool, else the content file's.
Result<VersionLocation> timeline_resolve_version_location(const AppState& state, std::string_view drive_id,
                                                          std::string_view file_name, std::string_view version_id);

// The history document that best describes the version, or none. First the current
// and the legacy document path under the history root: the first document of exactly
// this drive and file holding the version (exact id) with a non-blank snapshotRel or
// cloud version id. Otherwise every copy of the document (local_history_find_copies)
// holding the version: the one whose version scores highest (a non-blank snapshotRel,
// then a non-blank thumbRel, then a non-blank cloud version id, compared in that
// order), the later copy on equal scores.
std::optional<history::LocalHistory> timeline_resolve_history_doc(const AppState& state, std::string_view drive_id,
                                                                  std::string_view file_name,
                                                                  std::string_view version_id);

// Where a version's bytes lie and the frame its file's previews are laid out on, read
// from the archive alone, for a stored thumbnail shown without parsing the file's
// history document (previews/version_preview.h).
struct ArchivedVersionSource {
  VersionSource source;  // content_hash is never set: the archive keeps none
  std::optional<uint32_t> thumb_frame_w;
  std::optional<uint32_t> thumb_frame_h;
};

// What timeline_resolve_version_location takes from the document, when the archive
// can answer for it: the archive's row of the version belongs to exactly this drive
// and file, the archive answers for the file (ArchiveFactsReader: not incomplete, not
// in the pending ledger, facts stored) and the row has a non-blank snapshot path or
// cloud version id (else the document path looks at other copies). The archive then
// holds the version as the document does, so its paths, cloud id and pool, completed
// from the pools the same way (locate_version_content_pool), and the document's frame
// are those the document gives. None otherwise, for the Live Guard slot, and when the
// archive cannot be opened or read (no repair is tried: the caller reads the document).
// Holds the archive lock for its statements only.
std::optional<ArchivedVersionSource> timeline_archive_version_source(const AppState& state, std::string_view drive_id,
                                                                     std::string_view file_name,
                                                                     std::string_view version_id);

// The archive's row of `version_id` (exact), none when the archive has no such version,
// or the error of the archive lock, the connection or the statement.
IoResult<std::optional<ArchiveLocationRow>> timeline_archive_version_location(const AppState& state,
                                                                              std::string_view version_id);

// The trimmed cloud version id of the first version with this id (exact) in the
// document at the data-root relative path `history_rel`; none when the document cannot
// be loaded, lacks the version or holds no non-blank id.
std::optional<std::string> history_doc_cloud_version_id(const std::filesystem::path& data_root,
                                                        std::string_view version_id, std::string_view history_rel);

}  // namespace kelvo::archive
