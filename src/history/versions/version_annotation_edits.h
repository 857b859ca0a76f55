// The user's notes with tags on a stored version (annotations) and the AI-written
// summary: adding and deleting an annotation, storing a summary.
//
// Each is one edit of the copy of the file's history that holds the version
// (located_version_edit.h: under the file's stripe, taken here; written back to the
// copy it was read from). A version's own note, tags and summary follow from its
// annotations (version_annotations.h) and are never set here directly. Failures, in
// this order: "path_not_found" (no copy of the history), the reader's failure, the
// input's code, "version_not_found", the save's failure; nothing is written on any of
// them. `config` absent: the pools setting as saved.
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

// Adds an annotation to the version `version_id`: id "ann_" + a fresh UUID v4, created
// now (the services' wall clock), the note trimmed, the tags trimmed with blanks and
// later repeats dropped. An older note and tags without annotations are first folded
// into an "ann_legacy_" annotation, so they survive. Returns the version with its note,
// tags and summary derived again. A blank note with no tag left: "invalid_data" (kind
// invalid_data).
IoResult<LocalHistoryVersion> history_annotation_append_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id, std::string_view note,
                                                             const std::vector<std::string>& tags,
                                                             const std::optional<HistoryStoragePoolsConfig>& config);

// Removes every annotation whose id equals the trimmed `annotation_id` (a legacy note
// folded as above can be removed by its "ann_legacy_" id). Returns the version with
// note, tags and summary derived from what remains; with no annotation left its note
// is empty, its tags empty and its summary absent. A blank id: "invalid_data" (kind
// invalid_data); no such annotation: "version_not_found" (kind not_found), as for a
// missing version.
IoResult<LocalHistoryVersion> history_annotation_delete_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id,
                                                             std::string_view annotation_id,
                                                             const std::optional<HistoryStoragePoolsConfig>& config);

// Stores `summary`, trimmed, as the version's aiSummary, replacing an earlier one;
// the derived summary is left alone. A blank text: "invalid_input" (kind
// invalid_input).
IoResult<LocalHistoryVersion> history_version_set_ai_summary(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name,
                                                             std::string_view version_id, std::string_view summary,
                                                             const std::optional<HistoryStoragePoolsConfig>& config);

}  // namespace kelvo::history
