// When the week report is announced: from Monday 09:00 local time on, once per week,
// a system notification (in Korean, whatever the interface language) and the event
// "weekly-digest:prompt" (null payload, to every window) asking the interface to offer
// the report. The announced week is remembered in the preferences
// (lastNotifiedWeekId), so restarts in the same week stay silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_state.h"
#include "desktop_shell/weekly_digest.h"

namespace kelvo::desktop_shell {

inline constexpr std::string_view kWeeklyDigestPromptEvent = "weekly-digest:prompt";
inline constexpr std::string_view kWeeklyDigestNotificationTitle = "KELVO 주간 보호 리포트";
inline constexpr uint64_t kDigestAnnounceOffsetMs = 32400000;  // 09:00 after the week's start
inline constexpr uint64_t kDigestFirstTickDelayMs = 12000;     // after start-up
inline constexpr uint64_t kDigestMinWaitMs = 5000;

// The notification body for `report`: the risk form when risk_events > 0, else the
// quiet form with versions_added.
std::string weekly_digest_notification_body(const WeeklyDigest& report);

// What one check did.
enum class DigestTickOutcome {
  before_announce_time,  // earlier than Monday 09:00 of the week
  nothing_saved,         // no version in the last seven days
  already_announced,     // this week's id is the stored lastNotifiedWeekId
  announced,             // recorded; notified when enabled, prompted unless dismissed
};

// One check at `now_ms` (Unix ms) on the state's data root. The claim of the week is
// one load-change-save under the preferences lock, so two checks never announce the
// same week twice; a failed write still announces (a later check then tries again).
// The notification goes through the services' DesktopNotifier (none: not shown), the
// event through the services' event sink; failures of either are ignored.
DigestTickOutcome weekly_digest_tick(AppState& state, uint64_t now_ms);

// Milliseconds from `now_ms` until the check after the next Monday 09:00 local time
// (two seconds past it), at least kDigestMinWaitMs.
uint64_t weekly_digest_next_wait_ms(uint64_t now_ms);

// The background task: the first check kDigestFirstTickDelayMs after start (or
// `first_delay`), then one after each Monday 09:00. The destructor stops it and joins
// its thread.
class WeeklyDigestTask {
 public:
  explicit WeeklyDigestTask(std::shared_ptr<AppState> state,
                            std::chrono::milliseconds first_delay = std::chrono::milliseconds(kDigestFirstTickDelayMs));
  ~WeeklyDigestTask();
  WeeklyDigestTask(const WeeklyDigestTask&) = delete;
  WeeklyDigestTask& operator=(const WeeklyDigestTask&) = delete;

  // Ends the task (a check in progress finishes first) and joins its thread. Idempotent.
  void stop();

 private:
  void run(std::chrono::milliseconds first_delay);
  // Waits `duration` or until stop(); false once stopped.
  bool wait(std::chrono::milliseconds duration);

  std::shared_ptr<AppState> state_;
  std::mutex mutex_;  // innermost; guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kelvo::desktop_shell
