/*
 * Announces the week report from a background thread that sleeps, makes one check, then works out
 * the next sleep from a fresh clock reading. A check goes through its gates in order: time of the
 * week, whether the report holds anything, and the claim of the week in the preferences. Only a
 * claimed week leads to the notification and the prompt event. The stop flag, guarded by the
 * mutex, cuts a sleep short.
 */
#include "desktop_shell/weekly_digest_schedule.h"

#include <algorithm>

#include "base/clock.h"
#include "base/saturating.h"
#include "desktop_shell/desktop_notifier.h"
#include "desktop_shell/weekly_digest_prefs.h"

namespace kelvo::desktop_shell {

namespace {

// Seven zero counters make a week empty; a single added note or tag is enough to go on to the
// claim.
bool nothing_saved(const WeeklyDigest& r) {
  return r.versions_added == 0 && r.risk_events == 0 && r.milestones_added == 0 && r.notes_added == 0 &&
         r.tags_added == 0 && r.manual_backups == 0 && r.auto_saved_count == 0;
}

uint64_t announce_time_of_week(uint64_t week_start_ms) {
  return add_saturating(week_start_ms, kDigestAnnounceOffsetMs);
}

}  // namespace

std::string weekly_digest_notification_body(const WeeklyDigest& report) {
  if (report.risk_events > 0) {
    return "지난 일주일, KELVO가 위험·충돌 직전 " + std::to_string(report.risk_events) + "번 붙잡고 " +
           std::to_string(report.versions_added) + "번 지켜냈어요. 리포트를 확인해 보세요.";
  }
  return "지난 일주일, 모르는 사이 " + std::to_string(report.versions_added) +
         "번 되돌릴 순간을 남겼어요. KELVO가 해 온 일을 확인해 보세요.";
}

DigestTickOutcome weekly_digest_tick(AppState& state, uint64_t now_ms) {
  const auto [week_start, week_end] = weekly_digest_week_bounds(now_ms);
  if (now_ms < announce_time_of_week(week_start)) return DigestTickOutcome::before_announce_time;
  const WeeklyDigest report = weekly_digest_compute(state, now_ms);
  if (nothing_saved(report)) return DigestTickOutcome::nothing_saved;

  // Claim the week in one load-change-save: of two checks, only one sees it unclaimed.
  bool claimed = false;
  WeeklyDigestPrefs before;
  auto saved = weekly_digest_prefs_update(state.root, [&](WeeklyDigestPrefs& prefs) {
    if (prefs.last_notified_week_id == report.week_id) return false;
    // Copied before the edit, so the notification and prompt decisions below use the settings read
    // under the same lock as the claim.
    before = prefs;
    prefs.last_notified_week_id = report.week_id;
    claimed = true;
    return true;
  });
  // A write that fails after the callback ran leaves claimed true and skips this fallback.
  if (!saved.ok() && !claimed) {
    // The preferences could not be locked: announce from a plain read, unrecorded.
    before = weekly_digest_prefs_load(state.root);
    claimed = before.last_notified_week_id != report.week_id;
  }
  if (!claimed) return DigestTickOutcome::already_announced;

  if (before.notifications_enabled) {
    if (auto* notifier = state.services->find<DesktopNotifier>()) {
      (void)notifier->show(kWeeklyDigestNotificationTitle, weekly_digest_notification_body(report));
    }
  }
  // Dismissal silences only the prompt; the notification above has its own switch, and the outcome
  // is announced either way.
  if (before.dismissed_week_id != report.week_id) state.services->emit(kWeeklyDigestPromptEvent, "null");
  return DigestTickOutcome::announced;
}

uint64_t weekly_digest_next_wait_ms(uint64_t now_ms) {
  const auto [week_start, week_end] = weekly_digest_week_bounds(now_ms);
  uint64_t target = announce_time_of_week(week_start);
  if (now_ms >= target) target = announce_time_of_week(week_end);
  // Exactly at the announce time the target is already next week's: for a week of 604800000 ms the
  // wait is 604802000. One second before it, 1000 + 2000 is raised to the 5000 minimum.
  const uint64_t wait = add_saturating(target > now_ms ? target - now_ms : 0, 2000);
  return wait <= kDigestMinWaitMs ? kDigestMinWaitMs : wait;
}

WeeklyDigestTask::WeeklyDigestTask(std::shared_ptr<AppState> state, std::chrono::milliseconds first_delay)
    : state_(std::move(state)) {
  // The thread uses the mutex, condition and flag at once; they are declared before thread_, so
  // they already exist here.
  thread_ = std::thread([this, first_delay] { run(first_delay); });
}

WeeklyDigestTask::~WeeklyDigestTask() { stop(); }

void WeeklyDigestTask::stop() {
  {
    // Setting the flag under the mutex keeps the waiting thread from missing the wake-up between
    // its test and its sleep.
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A thread cannot join itself, and after the first join the thread is no longer joinable, so a
  // repeated call passes through.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WeeklyDigestTask::wait(std::chrono::milliseconds duration) {
  std::unique_lock guard(mutex_);
  // The predicate absorbs spurious wake-ups; wait_for gives its final value, hence the negation.
  return !wake_.wait_for(guard, duration, [this] { return stopping_; });
}

void WeeklyDigestTask::run(std::chrono::milliseconds first_delay) {
  if (!wait(first_delay)) return;
  while (true) {
    const uint64_t now = unix_ms_from(state_->services->clock->wall_now());
    (void)weekly_digest_tick(*state_, now);
    const uint64_t next = weekly_digest_next_wait_ms(unix_ms_from(state_->services->clock->wall_now()));
    // The cap of 2^40 ms, about 34.8 years, keeps the cast and the deadline arithmetic in range.
    if (!wait(std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(next, uint64_t{1} << 40))))) return;
  }
}

}  // namespace kelvo::desktop_shell
