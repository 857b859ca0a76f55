// A version's milestone title beside its note.
#pragma once

#include "history/records/local_history_version.h"

namespace kelvo::history {

// When the version's trimmed note is not blank and its milestoneTitle, trimmed, equals
// it, the title is removed and isMilestone cleared unless the version is pinned (a pin
// is what keeps a milestone); otherwise nothing changes. A title that only repeats the
// note says nothing of its own.
void drop_milestone_title_matching_note(LocalHistoryVersion& version);

}  // namespace kelvo::history
