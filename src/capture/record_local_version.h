// Recording a new version of a tracked file: the one road every save, backup, merge,
// restore and AutoRecover capture ends on. Refuses what cannot be recorded, follows
// the branch the file was opened from, suppresses duplicates, fixes the final reason,
// risk detail and id, stores the content (snapshot or delta by policy), commits
// pending semantic work, and puts the recent item into the history index (taking out
// the items of the versions its save's retention dropped, so the recent list names
// only versions the history keeps).
#pragma once

#include <memory>
#include <vector>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "capture/hash_read_beside.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/recent_file_item.h"
#include "history/versions/version_append.h"

namespace kelvo::history {
class FileHistory;
}  // namespace kelvo::history

namespace kelvo::capture {

// The name a checkpoint without a file name is recorded under.
inline constexpr std::string_view kManualBackupFileName = "수동 백업";
// The activity entry of a capture whose content could not be stored (meta: driveId,
// fileName, versionId, code); the local watcher's entry for a file whose content it
// could not read, when nothing was recorded, has no versionId.
inline constexpr std::string_view kCaptureStoreFailedActivity = "history.capture_store_failed";
// The index's safety subtitle after such a capture (its level is never "safe").
inline constexpr std::string_view kStoreFailedSubtitle = "버전 내용을 저장하지 못했어요. 저장 공간을 확인해 주세요.";

struct RecordVersionRequest {
  std::string drive_id;
  std::optional<std::string> file_name;        // absent: kManualBackupFileName
  std::string reason;                          // a save-reason code
  std::optional<std::filesystem::path> source_path;
  std::optional<std::string> content;          // the bytes; stored in place of source_path
  std::optional<std::string> risk_detail;      // used only for reasons other than the ordinary saves
  std::optional<history::HistoryStoragePoolsConfig> pools_config;  // absent: the saved setting
  // Applied to the new version in the capture's one save (a merge's or an injection's
  // branch, parents, commit kind and summary), a parent naming the new version itself
  // left out; never to an earlier version a duplicate is answered with. The returned
  // and indexed recent item is completed before it, as without a patch.
  std::optional<history::VersionPatch> new_version_patch;
  // The user's own checkpoint of the file: besides the ordinary saves, it finishes the
  // file's pending semantic merge (semantic_merge_commit.h) as the merge's version.
  bool finishes_semantic_merge = false;
  // A read handle of this file the caller opened (FileHistory::open_for_read of the
  // file key of the recorded name, its document unchanged since, as
  // local_history_get over a handle leaves it) and no longer needs: the capture takes
  // it over (moves from it) and makes it its write handle after taking the history
  // index lock, so the document is not read again unless it was saved since it was
  // read (FileHistory::upgrade_to_write). A handle of another file is not used.
  history::FileHistory* opened = nullptr;
  // An open descriptor of the file to store, read (by offset, through a duplicate) in
  // place of source_path, which the capture then neither opens nor hands on: the file
  // the caller judged, whatever its path names meanwhile. The caller keeps it open
  // until the call returns. Content in memory still comes first. -1: none.
  // (Last, so that the callers that list the fields in order keep their meaning.)
  int source_fd = -1;
  // A store that fails records nothing: no content-less version, no index entry, no
  // activity entry; the store's error is returned (the watcher, which tries the save
  // again until it is stored). So does a save of the document that fails (its write,
  // or the sync of its bytes): its error is returned. False: the failed store is
  // listed as below.
  bool record_nothing_if_store_fails = false;
  // The drive's histories whose file has gone, as the caller follows them (the local
  // watcher, through its walks): the relink of a renamed file looks only at these
  // names (an empty list: there is nothing to relink). None: the relink lists every
  // history of the drive.
  std::shared_ptr<const std::vector<std::string>> known_orphans;
  // When the file was saved (its modification time, ms since the epoch), for the new
  // version's savedAtMs: the caller's when it judged the file (the watcher's settled
  // look); 0: the modification time of the source file the capture reads, none for
  // content given in memory (the version is then shown at its capture time).
  uint64_t saved_at_ms = 0;
  // False: the new version is not noted for the cloud history's uploads here; the
  // caller notes it (cloud_history_version_appended) once it stands, or withdraws it.
  // For a version recorded while the transfer of its bytes has not yet succeeded.
  bool note_cloud_upload = true;
  // For a source file another reader hashes at the same time (an upload of it): the
  // store takes the contentHash from it instead of hashing the file on a thread of its
  // own, on the stamp rule of hash_read_beside.h. Not used when the capture hashes the
  // file before the store (a possible duplicate) or stores content in memory.
  HashedReadFuture content_hash_beside;
  // For a reason other than the ordinary saves (a full backup's "manual_backup"): when
  // the head of the file's active branch already holds this content, whatever its age,
  // nothing is recorded and the file's recent item is answered (is_new false), as the
  // automatic save's duplicate rule does. The ordinary saves follow their own rules.
  bool unless_branch_head_holds_content = false;
};

// Makes every store of a capture fail with the error `fault` returns (none: the store
// runs) before it writes anything; an empty function removes it. For tests of what a
// failing store leaves (a full disk); the program never sets it.
void set_store_fault_for_testing(std::function<std::optional<IoError>()> fault);

// Runs `hook` right after a capture's history document is saved, before anything else
// (the version's announcement, the index entry); an empty function removes it. For
// tests of a program killed at that moment; the program never sets it.
void set_after_history_save_for_testing(std::function<void()> hook);

// Runs `hook` when a capture whose document holds its version is about to give the
// history index its change (the file's stripe let go when the capture's handle is its
// own, the history index lock still held); an empty function removes it. For tests of
// what another process does meanwhile; the program never sets it.
void set_before_capture_index_write_for_testing(std::function<void()> hook);

struct RecordedCheckpoint {
  history::RecentFileItem item;  // the recent item that stands for the checkpoint
  bool is_new = false;           // false: a duplicate answered with an item already indexed
  // The SHA-256 (64 lower-case hex digits) of the content the checkpoint holds: the new
  // version's contentHash, or for a duplicate the hash it was matched by; none when
  // the capture could not tell it (a source file that changed while it was stored, a
  // version without content).
  std::optional<std::string> content_hash;
};

// Records one checkpoint, in this order: refuses ("history_folder_unavailable" while
// the history folder is unavailable and cloud-primary storage is off, then
// "live_guard_disabled" for the reason "live_guard", then a source file whose content
// cannot be read, capture_source_unreadable: its error, nothing recorded, nothing
// indexed, no activity, no event); for the ordinary saves ("saved",
// "auto_saved") takes the history index lock, makes the open context's branch the
// active one and answers a duplicate of the branch head with the recent item already
// indexed (is_new false, nothing written, no event); fixes the final reason (an
// ordinary save's from the size change, with its risk detail), the label and the id
// ("ev_<ms>_<32 hex digits of a UUID v4>", whatever the reason); stores the content
// (the SHA-256 computed once here, streamed for a file, and handed to the duplicate
// rules and the store, which hashes again only a file replaced or written to since); commits pending semantic work; completes the recent item; and
// puts it into the history index with the safety of its reason (a capture that stored
// its version, into a document its own load did not have to rebuild, also clears the
// notice of damaged histories, history/index/history_damage_notice_file.h, so the
// summary is no longer "risky" for it), then emits "history:timeline-changed" once.
//
// A store that fails (the content was read, but could not be saved) is reported: the
// version stays listed without content, the item
// is indexed with a safety that is never "safe" (kStoreFailedSubtitle), the activity
// kCaptureStoreFailedActivity is appended, and the store's error is returned. Other
// errors are IoErrors whose message is the code: the history index lock's, the
// index's load (a missing index starts a new one) and write failures.
//
// Once the checkpoint is recorded and every lock of the capture is let go, a new
// version is noted for the cloud history's uploads (history/hooks/cloud_version_uploads.h,
// which only queues it; also after the batched capture's stripe is let go, and by
// record_local_version_into, whose caller still holds the stripe), and an
// automatic eviction may follow (history/location/storage_pool_eviction.h:
// storage_pool_auto_evict_after_checkpoint), unless cloud-primary storage is on.
//
// The caller holds no history lock (this takes the history index lock, then file
// stripes inside it).
IoResult<RecordedCheckpoint> record_local_version(const AppState& state, const RecordVersionRequest& request);

// record_local_version into a history the caller has opened: `history` is the file's
// handle, opened for write (the file's stripe) after the caller took the history index
// lock, which it holds until this returns; the relink of a renamed file
// (file_identity_rename_on_capture) is the caller's, before it locks anything. The
// capture reads no document but the handle's and commits its changes into it (a later
// commit of the caller compares with what this saved); the stripe stays held. Refuses
// with "invalid_input" a handle of another drive or file; otherwise the same steps,
// outcomes and errors as record_local_version.
IoResult<RecordedCheckpoint> record_local_version_into(const AppState& state, const RecordVersionRequest& request,
                                                       history::FileHistory& history);

class CaptureIndexSession;

// The parts of record_local_version a batch of captures runs (capture_batch.h): the
// refusals that come before any lock (none when the capture may go on), and the
// capture itself, without the relink, into `session`'s index, under the history index
// lock the caller holds.
std::optional<IoError> capture_refusal_before_locks(const AppState& state, const RecordVersionRequest& request);
IoResult<RecordedCheckpoint> record_local_version_batched(const AppState& state, const RecordVersionRequest& request,
                                                          CaptureIndexSession& session);

// Why the content of the source file `path` cannot be captured: the error of the
// store's own open (history::FileContentSource::open: a regular file, never through a
// final link), such as "permission_denied" for a file its owner may not read,
// "not_a_regular_file" for a link, FIFO or device, EISDIR's for a folder. None when the
// file can be opened, or when nothing at all is at `path` (a capture of a file that is
// not there records an entry without content).
std::optional<IoError> capture_source_unreadable(const std::filesystem::path& path);

// The Live Guard worker's checkpoint entry: reason "live_guard", always refused with
// "live_guard_disabled".
IoResult<RecordedCheckpoint> history_checkpoint_live_guard(const AppState& state, std::string_view drive_id,
                                                           std::string_view file_name,
                                                           std::optional<std::filesystem::path> source_path,
                                                           std::optional<std::string> content);

}  // namespace kelvo::capture
