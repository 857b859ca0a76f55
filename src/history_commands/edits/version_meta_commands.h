// The user's edits of one stored version from the History page: its pin, note, tags
// and milestone, and the annotations (a note with tags) added to it or removed.
//
// Each body runs in the command frame (core/command_frame.h): the input checks, then
// the I/O lock held to the end, the history index ensured, the edit of the file's
// history document, then the mirror into the timeline archive and, for a version that
// also lives in the cloud history, the cloud client (history/hooks/cloud_version_edits.h).
// A failed mirror writes one line on standard error and never fails the command. All
// three answer the version as changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::history_commands {

// Sets the given fields of the version (history_apply_version_meta; an absent field
// stays) and appends "history.version_meta" {driveId, fileName, versionId, pinned,
// hasNote}. A version the history does not have ("version_not_found" or
// "path_not_found") is changed in the timeline archive instead, without an activity
// entry: a milestone field given sets (non-blank title) or clears the archive row's
// milestone and answers a version record of only the id, the flag and the title; else
// a pin, note or tags given change the archive row and answer the version rebuilt
// from it; else, or when the archive has no such row, the history's code.
Result<history::LocalHistoryVersion> history_update_version_meta(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& version_id,
    std::optional<bool> pinned, std::optional<std::string> note, std::optional<std::vector<std::string>> tags,
    std::optional<bool> is_milestone, std::optional<std::string> milestone_title);

// Adds an annotation (history_annotation_append_core; absent tags are none). A blank
// note without a non-blank tag: "invalid_data". No activity entry.
Result<history::LocalHistoryVersion> history_append_version_annotation(AppState& state, const std::string& drive_id,
                                                                       const std::string& file_name,
                                                                       const std::string& version_id,
                                                                       const std::string& note,
                                                                       std::optional<std::vector<std::string>> tags);

// Removes the annotation `annotation_id` (passed on as sent); no such annotation:
// "version_not_found". No activity entry; the cloud learns of it through the
// version's new note and tags.
Result<history::LocalHistoryVersion> history_delete_version_annotation(AppState& state, const std::string& drive_id,
                                                                       const std::string& file_name,
                                                                       const std::string& version_id,
                                                                       const std::string& annotation_id);

}  // namespace kelvo::history_commands
