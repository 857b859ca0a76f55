// The one rule of which versions carry a mark worth keeping. Deleting a version,
// pruning the oldest version and retention all ask it, so a version one of them keeps
// is kept by all of them.
#pragma once

#include "history/records/local_history_version.h"

namespace kelvo::history {

// True when the version carries a mark worth keeping: pinned; a milestone; a note that
// is not blank (after trimming white space); a tag that is not blank; or the reason
// exactly "conflict_saved", "risk_checkpoint", "large_change" or "network_error_saved"
// (letter case counts). Annotations, the title and the summary are not looked at.
bool version_is_protected(const LocalHistoryVersion& version);

}  // namespace kelvo::history
