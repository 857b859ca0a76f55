// The week report's commands: the report at the current time, and reading and
// changing its preferences. Each body holds the I/O lock throughout ("io_error" when
// it is broken); every preferences write is one load-change-save under the
// preferences lock.
#pragma once

#include "base/result.h"
#include "core/app_state.h"
#include "desktop_shell/weekly_digest.h"
#include "desktop_shell/weekly_digest_prefs.h"

namespace kelvo::desktop_shell {

// get_weekly_digest: the report of the seven days before now.
Result<WeeklyDigest> get_weekly_digest(AppState& state);

// get_weekly_digest_prefs: the stored four values.
Result<WeeklyDigestPrefs> get_weekly_digest_prefs(AppState& state);

// set_weekly_digest_prefs: stores all four values (missing week ids clear theirs).
Status set_weekly_digest_prefs(AppState& state, WeeklyDigestPrefs prefs);

// mark_weekly_digest_ui_state: sets lastNotifiedWeekId, lastAutoShownWeekId and
// dismissedWeekId to the current week's id for each flag that is true, and gives the
// values as stored (all three false: written back unchanged).
Result<WeeklyDigestPrefs> mark_weekly_digest_ui_state(AppState& state, bool notified, bool auto_shown,
                                                      bool dismissed);

}  // namespace kelvo::desktop_shell
