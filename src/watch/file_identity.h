// A file's identity across renames: when a tracked file is renamed or moved inside its
// drive, everything filed under its name moves to the new name (the history document
// and its folder with the stored versions, the stable file id, the recent-files
// entries, the Live Guard slot, the open-version context).
//
// Locks, in the program's order: the history index lock for the whole relink (the
// index entries move under it, and a capture, which takes that lock first, waits
// until the relink is done), then the stripes of the old name, the new name and the
// pair key together (history_lock_stripes_of: each distinct stripe once, ascending);
// the stable-id table's own lock is innermost. The caller holds no history lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "history/documents/file_lock_stripes.h"
#include "history/records/history_command_records.h"
#include "history/records/local_history_document.h"

namespace kelvo::watch {

// The outcome of one relink: applied, the stable id the new name owns, the versions
// under the new name afterwards, and the skip reason (absent when applied).
using FileIdentityRenameResult = history::FileHistoryLinkResult;

inline constexpr std::string_view kSkipEmptyPath = "empty_path";
inline constexpr std::string_view kSkipUnchanged = "unchanged";
inline constexpr std::string_view kSkipBothExist = "both_exist";
inline constexpr std::string_view kSkipCollision = "collision";
inline constexpr std::string_view kSkipNotMoved = "not_moved";

// The pair key of two file-name keys: the smaller (byte order) first, one NUL, then
// the other. Its stripe guards the pair while it is relinked.
std::string file_identity_pair_key(std::string_view a_key, std::string_view b_key);

// Relinks `old_name` to `new_name` on drive `drive_id`:
//  - either trimmed key empty: skipped "empty_path"; a key that relative_path_is_safe
//    refuses (a ".." component, a NUL or control character, a drive prefix): kind
//    invalid_input "invalid_path", nothing touched;
//  - equal keys: skipped "unchanged"; both names locate a regular file
//    (resolve_file_abs_path): skipped "both_exist"; both with the new key's stable id
//    and version count, nothing changed;
//  - under the locks: the stable id moves (move_stable_file_id; the new key owning
//    another id: skipped "collision", nothing changed). Then the document: in one
//    folder for both keys (equal segments, or the same folder on disk) its fileName is
//    rewritten; otherwise a folder of its own moves to the new key's folder when
//    that does not exist, or merges into the new key's document (versions by id once,
//    newest first, branches united with the target's winning), the old folder's
//    stored files linked beside the target's first and the old folder deleted after
//    the write. Stored references of moved versions in the history root follow them
//    to the new folder; a target document that exists but cannot be read is the
//    error, never overwritten. The document under the new key is saved once through
//    its file-history handle (file_history.h: normalised, its parent graph checked,
//    the archive told, unreferenced files of its folders removed), and the archive
//    then hears that the old key holds none of the moved versions. Each document is
//    opened once, on the stripes the relink holds: the old key's document is parsed
//    once, the new key's at most once. With no old document nothing moves (0 versions
//    when the old folder exists, else the new key's count);
//  - then the recent entries, the Live Guard slot (both under the index lock) and the
//    open-version context follow, failures ignored, and one line
//    "[file_identity_rename] applied drive=<id> <old> -> <new> stable=<Some("…")|None>
//    versions=<n>" goes to standard error.
// Errors: the history index lock's, "io_error" when a stripe cannot be locked, the
// stable-id table's save, and the folder, load and save failures of the document
// (what was done before stays done).
IoResult<FileIdentityRenameResult> file_identity_apply(const AppState& state, std::string_view drive_id,
                                                       std::string_view old_name, std::string_view new_name);

// file_identity_apply for the command that links a renamed file's history; an applied
// relink emits "history:timeline-changed" with {} through the services' event sink.
IoResult<FileIdentityRenameResult> file_identity_link_history(const AppState& state, const DriveId& drive_id,
                                                              std::string_view from_file_name,
                                                              std::string_view to_file_name);

// The capture's relink of `file_name` (called first for every file it records): when
// the file exists (resolve_file_abs_path), its key has no versions and no stable id,
// the drive has exactly one orphaned history (file_identity_sole_orphan, this key
// excluded) and nothing at all stands at that history's name in the
// drive folder (drive_file_name_taken: not a link, not a file that came back), that
// history is relinked to the key, as file_identity_apply does, except that under its
// locks the relink is skipped ("not_moved") when the key has versions by then or
// something stands at the old name. The applied result, or none (nothing to do, or
// the relink was skipped); the stable-id lookup's, the listing's or the relink's
// error. With `known_orphans` (the caller follows which files of the drive have gone:
// the local watcher), only those names are looked at (file_identity_orphans_among), and
// an empty list ends the relink before anything is read.
IoResult<std::optional<FileIdentityRenameResult>> file_identity_rename_on_capture(
    const AppState& state, std::string_view drive_id, std::string_view file_name,
    const std::vector<std::string>* known_orphans = nullptr);

}  // namespace kelvo::watch
