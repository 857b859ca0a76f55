// The open-version context: the one record (Metadata/OpenContext.json) of the stored
// version the user last opened in its application, and of the copy on disk that stands
// for it. While it is fresh (kOpenContextFreshMs after its last refresh) saves of the
// copy count as saves of the file it was made from.
//
// No lock guards the record: each operation loads the file, changes its own copy and
// rewrites the whole file atomically (pretty JSON), so of two overlapping updates the
// later write wins. A load hands back the record last parsed while the file keeps the
// stamp it had then (base/stamped_file_cache.h), so a save by any process is read. The
// current time is the wall time of state.services->clock; while that clock reads
// before 1970 every record counts as fresh and new times are 0.
//
// Expiry: the changing operations and open_context_for_path clear a record that is no
// longer fresh (open_context_clear, its result ignored) and then behave as if there
// were none. The pure questions (open_context_copy_path_for, the two matching tests)
// answer no for such a record and leave it in place.
//
// "No context" below means a load failing with kind not_found (a missing file, or one
// over kOpenContextMaxBytes that was just moved aside); every other load failure
// ("invalid_json", a file that is not a regular file) is a load error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"
#include "history/records/open_version_context.h"

namespace kelvo::history {

// The message of the not-found error for a record file over kOpenContextMaxBytes.
inline constexpr std::string_view kOpenContextTooLarge = "open_context_json_too_large";

// The record with its text fields cut to the record's load limits. A file over
// kOpenContextMaxBytes is moved aside (move_aside "oversized") and the load fails with
// kind not_found, kOpenContextTooLarge. A missing file gives its not-found error;
// unparsable text or a missing or mistyped required key gives kind invalid_data,
// "invalid_json" (the file is left as it is).
IoResult<OpenContext> open_context_load(const AppState& state);

// Deletes the record file. First, when the record loads and its trimmed openedPath
// names a regular file (not a link) called "KELVON_..." (valid UTF-8) whose folder is,
// by canonical path, the program's private temporary folder (the folder materialised
// copies are written to), that copy is deleted too, a failure ignored; a copy anywhere
// else is never touched. A missing record file is success; a failed deletion of it is
// the error.
IoStatus open_context_clear(const AppState& state);

// Deletes the record file only, never the copy it names: after a save conflict the
// copy holds the user's conflicting save and stays. A missing record is success; a
// failed deletion is the error.
IoStatus open_context_remove_record(const AppState& state);

// Replaces any record with a fresh one: the file name mapped by
// source_path_for_kelvo_new_copy, openedAtMs now, the file's active branch
// (history_active_branch_id, "" when none), the trimmed opened path, the
// materialisation flag set and the trimmed stable file id. A non-blank stable file id
// is also recorded for the file (set_stable_file_id; a failure is ignored). Drive and
// version ids are written unchanged; cuts happen only on loading. The write's error.
IoStatus open_context_begin(const AppState& state, std::string_view drive_id, std::string_view file_name,
                            std::string_view opened_from_version_id, std::string_view opened_path,
                            std::optional<std::string_view> stable_file_id = std::nullopt);

// Points a fresh record at another copy: openedPath = the trimmed `path` (cut to
// 262144 bytes), openedAtMs = now; the materialisation flag stays. True when written;
// false for no context or an expired one; a load or write error otherwise.
IoResult<bool> open_context_set_opened_path(const AppState& state, std::string_view path);

// Refreshes a fresh record after a save of the copy: openedAtMs = now,
// openedFromVersionId = the trimmed `version_id` (cut to 8192 bytes), the flag cleared.
// Success without writing for no context, an expired one (cleared) or a blank version
// id; a load or write error otherwise.
IoStatus open_context_touch(const AppState& state, std::string_view version_id);

// For a fresh record of this drive (exact bytes) and a file with an equal stem
// (file_stems_equal): a non-blank branch id replaces branchId (trimmed, cut to 8192
// bytes), else a blank branchId takes the file's active branch when it has one; a
// non-blank version id replaces openedFromVersionId (trimmed, cut); the flag is
// cleared; openedAtMs stays. True when written, false otherwise (no context, expired,
// another drive or stem); a load or write error.
IoResult<bool> open_context_update_ids(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::string_view version_id,
                                       std::optional<std::string_view> branch_id = std::nullopt);

// Like open_context_update_ids for a branch switch: needs a non-blank branch id (then
// branchId = it trimmed and cut to 8192 bytes), takes a non-blank version id as the
// opened-from version, refreshes openedAtMs and clears the flag. True when written.
IoResult<bool> open_context_set_branch(const AppState& state, std::string_view drive_id,
                                       std::string_view file_name, std::string_view branch_id,
                                       std::optional<std::string_view> version_id = std::nullopt);

// Follows a rename of the opened file. The names' file-name keys (normalize_file_key)
// must be non-empty and differ, else false without reading the record. For a fresh
// record whose driveId is `drive_id` and whose fileName is the old key (exact bytes):
// fileName = the new key, openedAtMs = now, and a non-blank openedPath with a folder
// is moved to the new key's file name in that folder (the copy on disk keeps its
// name); the flag stays. True when written.
IoResult<bool> open_context_rename_file(const AppState& state, std::string_view drive_id,
                                        std::string_view old_file_name, std::string_view new_file_name);

// Judges a write of `written` after a begin: true when it is the write that merely
// materialised the opened copy, so the caller skips it. Needs a fresh record with the
// materialisation flag set and `written` being the opened copy (equal to the trimmed
// openedPath component by component, or open_context_is_save_temp_of_file); otherwise
// false and nothing is written. From there the flag is cleared and the record written,
// and the answer is false when the opened-from version is in the file's history and
// the written file's size differs from its sizeBytes; else true when the file cannot
// be read, its modification time predates 1970, or it is at most 2500 ms after
// openedAtMs; else false. A load or write error.
IoResult<bool> open_context_note_write(const AppState& state, const std::filesystem::path& written);

// What a save at some path stands for, from a fresh record.
struct OpenContextTarget {
  std::string drive_id;
  std::string file_name;
  std::string opened_from_version_id;
  std::string branch_id;

  bool operator==(const OpenContextTarget&) const = default;
};

// The record's drive, file, opened-from version and branch when a fresh record's
// fileName has the stem of `path` (file_stems_equal) or `path` is a save temporary of
// it (is_save_temp_sibling_of); none otherwise, also for any load failure.
std::optional<OpenContextTarget> open_context_for_path(const AppState& state, std::string_view path);

// The trimmed openedPath of a fresh record for this drive (exact bytes) and stem, when
// it names an existing regular file (valid UTF-8 name) that is a save temporary of the
// record's fileName; with `require_same_version`, the trimmed openedFromVersionId must
// also equal the trimmed `version_id` and not be blank. None otherwise (nothing is
// cleared).
std::optional<std::string> open_context_copy_path_for(const AppState& state, std::string_view drive_id,
                                                      std::string_view file_name, std::string_view version_id,
                                                      bool require_same_version);

// Whether a loaded record is fresh by `clock`'s wall time (a clock before 1970 or
// before the record's openedAtMs counts as no time passed).
bool open_context_is_fresh_by(const OpenContext& record, const Clock& clock);

// Whether a loaded, fresh record with non-blank driveId and fileName has `path` as its
// opened copy (paths_equal_normalized).
bool open_context_matches_opened_path(const OpenContext& record, std::string_view path, const Clock& clock);

// Whether the last segment of `path` (path_last_segment) is a save temporary of a
// loaded, fresh record's fileName; false for a blank driveId or fileName.
bool open_context_is_save_temp_of_file(const OpenContext& record, std::string_view path, const Clock& clock);

// The context when it is fresh by the system clock and names the document's file:
// trimmed driveIds equal, and trimmed fileNames equal or with equal stems. None when
// the record is missing, oversized (then moved aside), unreadable, stale or about
// another file. Used by version capture, which has no application state at hand.
std::optional<OpenContext> open_context_for_document(const std::filesystem::path& data_root,
                                                     const LocalHistory& doc);

// Whether the opened version `version_id` is no longer the head of its line: false
// for a blank id; otherwise the head is branch_head_cache_get of the branch, else (no
// branch id, or no head found for it) branch_head_compute_and_cache of the file, and
// the answer is true when there is a head and it differs from `version_id` (exact
// bytes, untrimmed). No head gives false. The caller holds no stripe.
bool version_behind_branch_head(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                std::string_view version_id, std::optional<std::string_view> branch_id);

// True when the last components of both paths have equal stems (the component without
// its last extension; ".name" and ".." are their own stems) that are valid UTF-8 and
// not empty; letter case counts. Touches no file.
bool file_stems_equal(std::string_view a, std::string_view b);

// True when normalize_file_key of both texts (never trimmed: white space at the ends is
// part of a name) gives the same non-empty key.
bool paths_equal_normalized(std::string_view a, std::string_view b);

// The last non-empty segment of `path` with backslashes read as "/"; "" when none.
//   "C:\\w\\art\\" -> "art"
std::string path_last_segment(std::string_view path);

}  // namespace kelvo::history
