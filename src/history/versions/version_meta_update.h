// Changing the user-visible metadata of one stored version: pin, note, tags, milestone
// flag and title, save reason.
//
// Used for the user's edits of a version and to mark a version shared with a client.
// One edit of the copy of the file's history that holds the version
// (located_version_edit.h: under the file's stripe, taken here; written back to the
// copy it was read from). The drop of a milestone title that repeats the note is in
// milestone_title.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// What to change; an absent member leaves its field as stored.
struct VersionMetaUpdate {
  std::optional<bool> pinned;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> tags;
  std::optional<bool> is_milestone;
  std::optional<std::string> milestone_title;
  std::optional<std::string> reason;
};

// Applies `update` to the version `version_id` (exact bytes) of the file's history and
// saves the copy that holds it. In order:
//  - pinned set;
//  - a given note (trimmed) or tags (trimmed, blanks removed, repeats kept) go into
//    the version's note annotation, found by its id ("ann_legacy_" + the version id;
//    version_set_note_annotation): a non-blank note makes it the newest, so it is the
//    version's note; a blank note empties it, removed when it holds no tag either;
//    given tags are the version's whole tag list. Every other annotation is kept,
//    only losing the tags the list leaves out (one left with nothing goes). The
//    version's note, tags and summary are then derived from all annotations;
//  - isMilestone set (false also removes the title); without it a given pin sets the
//    flag to its value (false removes the title);
//  - a non-blank title is stored trimmed and makes the version a milestone; a blank
//    one removes the title and leaves the flag;
//  - a non-blank reason is stored trimmed with its label (save_reason_label); a blank
//    one changes nothing;
//  - a given note drops a title equal to it (drop_milestone_title_matching_note);
//  - summary becomes the trimmed note, absent when blank, on every call.
// Then defaults, newest-first order, retention and the save. Returns the version as
// changed (before retention). Failures: "path_not_found", the reader's failure,
// "version_not_found", the save's failure; nothing is written on any of them.
// `config` absent: the pools setting as saved.
IoResult<LocalHistoryVersion> history_apply_version_meta(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name, std::string_view version_id,
                                                         const VersionMetaUpdate& update,
                                                         const std::optional<HistoryStoragePoolsConfig>& config);

}  // namespace kelvo::history
