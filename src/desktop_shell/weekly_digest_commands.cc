/*
 * Runs each week report command inside a CommandFrame that lives to the end of the body, handing
 * the work to the digest and preference functions.
 */
#include "desktop_shell/weekly_digest_commands.h"

#include "base/clock.h"
#include "core/command_frame.h"

namespace kelvo::desktop_shell {

namespace {

uint64_t state_now_ms(const AppState& state) { return unix_ms_from(state.services->clock->wall_now()); }

}  // namespace

Result<WeeklyDigest> get_weekly_digest(AppState& state) {
  auto frame = CommandFrame::enter(state);
  // A frame that fails to open ends the command with the frame's own failure, before the clock or
  // the history is read.
  if (!frame.ok()) return std::move(frame).take_failure();
  return weekly_digest_compute(state, state_now_ms(state));
}

Result<WeeklyDigestPrefs> get_weekly_digest_prefs(AppState& state) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  return weekly_digest_prefs_load(state.root);
}

Status set_weekly_digest_prefs(AppState& state, WeeklyDigestPrefs prefs) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  return weekly_digest_prefs_save(state.root, prefs);
}

Result<WeeklyDigestPrefs> mark_weekly_digest_ui_state(AppState& state, bool notified, bool auto_shown,
                                                      bool dismissed) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  // Taken once, before the update, so that all flags of one call get the same week even if
  // Monday's midnight passes meanwhile.
  const std::string week_id = weekly_digest_week_id(state_now_ms(state));
  return weekly_digest_prefs_update(state.root, [&](WeeklyDigestPrefs& prefs) {
    // A false flag keeps its stored id rather than clearing it: `dismissed` alone changes only
    // dismissed_week_id.
    if (notified) prefs.last_notified_week_id = week_id;
    if (auto_shown) prefs.last_auto_shown_week_id = week_id;
    if (dismissed) prefs.dismissed_week_id = week_id;
    return true;
  });
}

}  // namespace kelvo::desktop_shell
