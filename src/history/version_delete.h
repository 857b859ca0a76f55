// Deleting one version of a tracked file's history, with everything that belongs to it:
// its entry (its children re-attached to its parents), its stored files when no other
// version refers to them, its recent items, its auto-save activity entries and the
// chunks nothing needs any more. The id "live_guard_slot" names the Live Guard slot of
// the history index, which is removed instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/history_index.h"  // kLiveGuardSlotVersionId

namespace kelvo::history {

// Removes version `version_id` (exact bytes) of the file's history and tells the pages
// the timeline changed. "version_not_found" when no such version (or, for
// "live_guard_slot", no slot of this file); a load or save failure is returned and
// changes nothing; failures after the save (files, index, activity log, chunks) are
// ignored. Makes no policy checks (pins, protected reasons): callers refuse first.
// Takes the file's lock stripe (not for the slot); the caller holds no history lock.
IoStatus history_delete_version_core(const AppState& state, std::string_view drive_id,
                                     std::string_view file_name, std::string_view version_id);

// Removes, keeping the order of the rest, every entry whose trimmed text equals `text`.
void remove_string_from_list(std::vector<std::string>& list, std::string_view text);

}  // namespace kelvo::history
