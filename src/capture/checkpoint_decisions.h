// The small decisions a checkpoint rests on: the reason and risk detail of a save whose
// size changed sharply, the version the file was opened from, the head of the active
// branch, the earlier recent item a late automatic save repeats, the prior content of a
// delta, the fonts snapshot, the upload-pending mark, and completing a recent item from
// its stored version. (The set of save-reason codes is history/versions/save_reasons.h,
// is_known_save_reason.)
//
// None of them reports an error: a document, context or content that cannot be had
// counts as absent. None takes a file's lock stripe, except recent_item_from_version.
// Branch ids are compared after history::normalize_branch_id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"
#include "history/records/recent_file_item.h"

namespace kelvo::capture {

// The detail sentences of a "large_change" save (kept as the version's riskDetail,
// which the interface reads in its own language): the file was saved empty, at most
// half its previous size, or at least 1.8 times it. Information, never a warning:
// the new version is recorded as any save is, and the previous one stays.
inline constexpr std::string_view kLargeChangeEmptied = "파일이 빈 채로 저장됐어요. 이전 버전은 그대로 보관돼요.";
inline constexpr std::string_view kLargeChangeSmaller = "이전 저장보다 훨씬 작아졌어요. 이전 버전은 그대로 보관돼요.";
inline constexpr std::string_view kLargeChangeLarger = "이전 저장보다 훨씬 커졌어요. 이전 버전은 그대로 보관돼요.";

// "large_change" when a previous version of non-zero size exists and the new size
// is 0, at most half of it, or differs from it by at least 80 % (so: grew to 1.8 times
// or more); "saved" otherwise. (Versions recorded before this reason existed carry
// "risk_checkpoint" for the same rule and keep it.)
std::string_view checkpoint_reason_for_size_change(bool has_previous, uint64_t previous_size, uint64_t new_size);

// The detail sentence of the change found by checkpoint_reason_for_size_change
// (emptied, smaller, larger); none when the save is no large change.
std::optional<std::string_view> risk_detail_for_size_change(bool has_previous, uint64_t previous_size,
                                                            uint64_t new_size);

// The version the file of `doc` was opened from, by the open-version context: the
// context must load, be at most kOpenContextFreshMs old by state's clock (not tested
// while the clock reads before 1970), name the same drive (trimmed) and the same file
// (trimmed names equal, or equal stems), and carry a non-blank opened-from id. When
// `doc` lacks that version, a cloud stub version of it (timestamp checkpoint_ms - 1,
// at least 1; source and storage "cloud"; branch "main") is appended to doc.versions
// in memory. None otherwise, nothing appended.
// Whether the open context (open_context.h) may speak for `doc`'s file, whatever its
// age: a record of its drive and of its name or stem. The readers of an open context
// (the opened-from parent, the branch it names) read nothing of a document it does
// not speak for but its fields.
bool open_context_may_name(const AppState& state, const history::LocalHistory& doc);

std::optional<std::string> checkpoint_parent_from_open_context(const AppState& state, history::LocalHistory& doc,
                                                               uint64_t checkpoint_ms);
// The same in a write handle's document, edited (file_history.h) only when the stub
// goes in.
std::optional<std::string> checkpoint_parent_from_open_context(const AppState& state, history::FileHistory& history,
                                                               uint64_t checkpoint_ms);

// The newest version (greatest timestampMs, the later in the list on ties) whose
// normalised branchId equals the normalised activeBranchId ("main" when absent or
// blank); none when the branch has no version.
const history::LocalHistoryVersion* active_branch_head_version(const history::LocalHistory& doc);

// What a late automatic save is compared with.
struct DedupeCandidateQuery {
  std::string drive_id;
  std::string file_name;
  std::string new_version_id;
  std::string branch_id;                    // normalised
  std::optional<uint64_t> size;             // the new content's length, when known
  std::optional<std::string> content_hash;  // the capture's SHA-256 of the new content
};

// The recent item that the new version merely repeats: the recent item of the head of
// the new version's branch before it (the newest version of the file's document on
// that branch other than the new one, by a fresh read handle), when its content hash equals
// the new one. The head's hash is its stored contentHash, else the SHA-256 of its
// stored content when that is at most history::kPriorContentCap bytes. Equal sizes
// never suffice, and an older version with the same content behind a different head
// (A, B, A again) is no match. None without a new hash, a loadable document, a head,
// its recent item, or equal hashes. Sizes known on both sides and different give none
// at once. Takes no lock; reads whatever was last persisted.
std::optional<history::RecentFileItem> recent_item_find_previous_for_dedupe(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools,
    const std::vector<history::RecentFileItem>& recent, const DedupeCandidateQuery& query);

// The same over the file's document the caller holds.
std::optional<history::RecentFileItem> recent_item_find_previous_for_dedupe(
    const AppState& state, const history::HistoryStoragePoolsConfig& pools, const history::LocalHistory& doc,
    const std::vector<history::RecentFileItem>& recent, const DedupeCandidateQuery& query);

// The newest earlier content that can be had for a delta base: the versions of `doc`
// newest first (ties keep list order); a candidate has a snapshot path or a cloud id,
// or (on a WebDAV drive) a non-zero size and a source other than "cloud"; the first
// candidate whose content history::fetch_cloud_parent_prior yields decides. None
// otherwise. The version of id `tried_version_id`, when given, is passed over: it was
// tried already and gave nothing (so a damaged copy is not read twice, nor a version
// held only in the cloud downloaded twice).
std::optional<std::string> checkpoint_needs_prior(const AppState& state,
                                                  const history::HistoryStoragePoolsConfig& pools,
                                                  const history::LocalHistory& doc, std::string_view drive_id,
                                                  std::string_view file_name, std::string_view tried_version_id = {});

// checkpoint_needs_prior's answer told from `newest`, the newest versions of a document
// (each version not held strictly older than each one held, in the document's order):
// the content of the first candidate among them, when it yields (its bytes checked
// against its hash), which is the whole document's answer. None when no version held is
// a candidate or the first one yields nothing: the whole document must then be asked
// (an older version may decide), passing over the version tried, whose id goes to
// `tried_version_id` (left as it is when none was tried).
std::optional<std::string> checkpoint_prior_from_newest(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const history::LocalHistory& newest,
                                                        std::string_view drive_id, std::string_view file_name,
                                                        std::string& tried_version_id);

// The font names a version's content uses (analysis::extract_document_font_names);
// none for images and camera-raw files and when no name is found.
std::optional<std::vector<std::string>> version_fonts_snapshot(std::string_view file_name,
                                                               std::string_view content);

// Marks a version whose content waits in the cloud staging pool: with `staged`,
// cloudUploadState becomes "pending"; without, nothing changes.
void version_mark_upload_pending(history::LocalHistoryVersion& version, bool staged);

// Completes `item` from its stored version (local_history_get of its drive and file,
// the version with its id): fills only blank or absent fields (commitKind, branchId,
// semanticMode, semanticOperations, summary (else milestoneTitle), milestoneTitle,
// branchType, reasonLabel, byteLength when the size is not 0, storagePoolId, parentIds
// when empty, savedAtMs when 0) from non-blank version values, and sets isMilestone
// and pinned when the version has them (never clears them). Any failure leaves the item as it was. Takes
// the file's lock stripe: the caller must not hold it.
void recent_item_from_version(const AppState& state, history::RecentFileItem& item);
// The same from the file's document the caller holds (a write handle's, whose stripe
// it keeps): the version with the item's id in `doc`; takes no lock.
void recent_item_from_version(const history::LocalHistory& doc, history::RecentFileItem& item);

}  // namespace kelvo::capture
