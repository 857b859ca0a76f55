// The History page's requests for thumbnails ahead of the capture order: both put
// jobs on the thumbnail worker's priority list (previews/version_thumb_worker.h) and
// return at once; the worker announces each attached thumbnail with
// "history:timeline-changed". Neither takes a lock or reads a file.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// Queues a job for each of `version_ids` in the order given (trimmed ids; an entry
// validate_id_input refuses is skipped). "invalid_input" for the drive id or file name
// (validate_drive_file_args), nothing queued then.
Status history_warm_version_thumbs(AppState& state, const std::string& drive_id, const std::string& file_name,
                                   const std::vector<std::string>& version_ids);

// Queues one job for `version_id`. "invalid_input" for the drive id, the file name or
// the version id; nothing queued then.
Status history_focus_version_for_thumbs(AppState& state, const std::string& drive_id, const std::string& file_name,
                                        const std::string& version_id);

}  // namespace kelvo::history_commands
