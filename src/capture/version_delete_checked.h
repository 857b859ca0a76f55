// Deleting one version of a file's history on the user's request, refusing versions
// that carry a mark worth keeping unless forced.
#pragma once

#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"
#include "history/records/local_history_version.h"

namespace kelvo::capture {

// True when the version may not be deleted without force: never with `force`; else
// the one protection rule of the history (history/versions/version_protection.h).
bool version_is_delete_protected(const history::LocalHistoryVersion& version, bool force);

// Deletes version `version_id` of the file's history (history_delete_version_core).
// "live_guard_slot" goes straight to the deletion, without any check. Otherwise the
// check runs under the file's lock stripe, in the same hold as the deletion, so a pin
// set by another writer is either seen or comes after the version is gone. Errors:
// the load's error unchanged; "version_not_found" (not found); a protected version
// "version_delete_pinned" when pinned, else "version_delete_protected_reason" (both
// invalid input); "io_error" when the stripe cannot be taken. A refusal changes
// nothing. The caller holds no history lock.
IoStatus history_delete_version_checked(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, std::string_view version_id, bool force);

}  // namespace kelvo::capture
