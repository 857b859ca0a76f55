// The weekly announcement over a real data root: the Monday 09:00 gate, one
// announcement per week across restarts, the notification and prompt switches, the
// claim of a week by concurrent checks, the wake-up times (also in a week whose
// Monday midnight does not exist), and the task's first check.
#include "desktop_shell/weekly_digest_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_handle.h"
#include "desktop_shell/desktop_notifier.h"
#include "desktop_shell/shell_history_tree.h"
#include "desktop_shell/weekly_digest_prefs.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"

namespace kelvo::desktop_shell {
namespace {

using testing::shell_test_version;
using testing::write_shell_history_document;

// Unix ms of a local wall time in the current TZ.
uint64_t digest_local_ms(int year, int month, int day, int hour, int minute = 0, int second = 0) {
  // Needs the intended zone to be in force already, because mktime reads it at the time of the
  // call. Years count from 1900 and months from 0, so 13 January 2025 becomes year 125, month 0,
  // day 13.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out from the zone's rules whether summer time applies. A
  // fixed 0 or 1 could shift the result by an hour.
  tm.tm_isdst = -1;
  return static_cast<uint64_t>(std::mktime(&tm)) * 1000;
}

// Keeps each notification instead of showing it. One object serves several application states,
// also from several threads at once, so the list is guarded by the mutex.
class DigestTestNotifier final : public DesktopNotifier {
 public:
  Status show(std::string_view title, std::string_view body) override {
    std::lock_guard guard(mutex);
    shown.emplace_back(std::string(title), std::string(body));
    return {};
  }
  // Hands out a copy made under the lock, so the caller can look through it while another check
  // adds an entry.
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard guard(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> shown;
};

// Records the emitted events in the same way. Tests that read or clear the list directly do so
// when no check is running.
class DigestTestEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard guard(mutex);
    events.emplace_back(std::string(event), std::string(payload));
  }
  size_t count() {
    std::lock_guard guard(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

// The data root and the two recorders belong to the fixture, while an application state lasts only
// as long as a test holds it. A restart thus forgets the state but keeps the files, and the
// recorded calls add up over all the starts of one test.
class WeeklyDigestSchedule : public ::testing::Test {
 protected:
  void SetUp() override { weekly_digest_cache_clear(); }
  void TearDown() override { weekly_digest_cache_clear(); }

  // A fresh application state on the same data root: a restart.
  std::shared_ptr<AppState> start_program() {
    auto state = std::make_shared<AppState>();
    state->root = root_.path();
    state->services->events = events_;
    state->services->provide<DesktopNotifier>(notifier_);
    return state;
  }

  // `count` saves in the week before `now_ms`, `risky` of them risk checkpoints.
  void saves_before(uint64_t now_ms, int count, int risky = 0) {
    // Versions start one hour before the given time and go back a second each: a count of 3 gives
    // 60:00, 60:01 and 60:02 before it. The first ones are the risky ones. Each call writes to the
    // same place, so the new document replaces the earlier one.
    history::LocalHistory doc = history::new_local_history("drive_a", "poster.psd");
    for (int i = 0; i < count; ++i) {
      doc.versions.push_back(shell_test_version("v" + std::to_string(i), now_ms - 3600000 - i * 1000,
                                                i < risky ? "risk_checkpoint" : "auto_saved", 10));
    }
    write_shell_history_document(root_.path(), "drive_a", "poster_psd", doc);
    // Without this, a check in the same week could still answer from a scan made before the
    // document was written.
    weekly_digest_cache_clear();
  }

  testing::ScopedTimeZone zone_{"Asia/Seoul"};
  testing::TempFolder root_;
  std::shared_ptr<DigestTestNotifier> notifier_ = std::make_shared<DigestTestNotifier>();
  std::shared_ptr<DigestTestEvents> events_ = std::make_shared<DigestTestEvents>();
};

TEST_F(WeeklyDigestSchedule, MondayBeforeNineIsSilentAndTheCheckAfterNineAnnouncesOnce) {
  const uint64_t eight = digest_local_ms(2025, 1, 13, 8);  // Monday
  saves_before(eight, 4);
  auto state = start_program();
  // An early check must not record the week, or the check after nine would find it taken and stay
  // silent.
  EXPECT_EQ(weekly_digest_tick(*state, eight), DigestTickOutcome::before_announce_time);
  EXPECT_TRUE(notifier_->calls().empty());
  EXPECT_EQ(weekly_digest_prefs_load(root_.path()).last_notified_week_id, std::nullopt);

  // Two seconds past the hour is when the wake-up time tested further down lands.
  const uint64_t after_nine = digest_local_ms(2025, 1, 13, 9, 0, 2);
  EXPECT_EQ(weekly_digest_tick(*state, after_nine), DigestTickOutcome::announced);
  EXPECT_EQ(weekly_digest_tick(*state, after_nine + 60000), DigestTickOutcome::already_announced);
  ASSERT_EQ(notifier_->calls().size(), 1u);
  EXPECT_EQ(notifier_->calls()[0].first, "KELVO 주간 보호 리포트");
  ASSERT_EQ(events_->count(), 1u);
  // The prompt carries no data: its payload is the JSON text null.
  EXPECT_EQ(events_->events[0], std::make_pair(std::string("weekly-digest:prompt"), std::string("null")));
  EXPECT_EQ(weekly_digest_prefs_load(root_.path()).last_notified_week_id, "2025-W03");
}

TEST_F(WeeklyDigestSchedule, WednesdayWithSavesNotifiesOnceAndARestartInTheSameWeekIsSilent) {
  const uint64_t wednesday = digest_local_ms(2025, 1, 15, 14);
  saves_before(wednesday, 10, 3);
  // The state is a temporary and is gone after this line, so the check on Friday can know of the
  // announcement only from outside it.
  EXPECT_EQ(weekly_digest_tick(*start_program(), wednesday), DigestTickOutcome::announced);
  ASSERT_EQ(notifier_->calls().size(), 1u);
  EXPECT_EQ(notifier_->calls()[0].second,
            "지난 일주일, KELVO가 위험·충돌 직전 3번 붙잡고 10번 지켜냈어요. 리포트를 확인해 보세요.");
  EXPECT_EQ(events_->count(), 1u);

  // Restarted on Friday of the same week.
  saves_before(digest_local_ms(2025, 1, 17, 10), 2);
  // There are fresh saves to report, yet the recorded week id decides: 2025-W03 was announced on
  // Wednesday.
  EXPECT_EQ(weekly_digest_tick(*start_program(), digest_local_ms(2025, 1, 17, 10)),
            DigestTickOutcome::already_announced);
  EXPECT_EQ(notifier_->calls().size(), 1u);
  EXPECT_EQ(events_->count(), 1u);

  // The next week is announced again.
  const uint64_t next_monday = digest_local_ms(2025, 1, 20, 9, 0, 2);
  saves_before(next_monday, 1);
  // Monday 20 January opens 2025-W04, which differs from the recorded id, so one save is enough
  // for a new announcement.
  EXPECT_EQ(weekly_digest_tick(*start_program(), next_monday), DigestTickOutcome::announced);
  EXPECT_EQ(weekly_digest_prefs_load(root_.path()).last_notified_week_id, "2025-W04");
}

TEST_F(WeeklyDigestSchedule, SwitchesDecideTheNotificationAndThePromptButTheWeekIsRecorded) {
  struct Case {
    const char* name;
    bool notifications_enabled;
    bool dismissed_this_week;
    size_t notifications;
    size_t prompts;
  };
  // The last two columns are the expected notifications and prompts. Each switch silences its own
  // channel only: notifications off still prompts, a dismissed week still notifies.
  const Case cases[] = {
      {"notifications off", false, false, 0, 1},
      {"dismissed this week", true, true, 1, 0},
      {"both", false, true, 0, 0},
  };
  const uint64_t wednesday = digest_local_ms(2025, 1, 15, 14);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notifier_->shown.clear();
    events_->events.clear();
    saves_before(wednesday, 10);
    // Saving an empty last-notified id also undoes the claim made by the previous row. Otherwise
    // the second row would end as already announced.
    ASSERT_TRUE(weekly_digest_prefs_save(
                    root_.path(), {c.notifications_enabled, std::nullopt, std::nullopt,
                                   c.dismissed_this_week ? std::optional<std::string>("2025-W03") : std::nullopt})
                    .ok());
    // Even with both channels silent the week counts as announced, so turning a switch back on
    // does not bring it up again in the same week.
    EXPECT_EQ(weekly_digest_tick(*start_program(), wednesday), DigestTickOutcome::announced);
    EXPECT_EQ(notifier_->calls().size(), c.notifications);
    EXPECT_EQ(events_->count(), c.prompts);
    const WeeklyDigestPrefs after = weekly_digest_prefs_load(root_.path());
    EXPECT_EQ(after.last_notified_week_id, "2025-W03");
    EXPECT_EQ(after.notifications_enabled, c.notifications_enabled);
  }
}

TEST_F(WeeklyDigestSchedule, AWeekWithoutSavesRecordsNothingAndLeavesThePreferencesFileAlone) {
  const uint64_t wednesday = digest_local_ms(2025, 1, 15, 14);
  EXPECT_EQ(weekly_digest_tick(*start_program(), wednesday), DigestTickOutcome::nothing_saved);
  EXPECT_TRUE(notifier_->calls().empty());
  EXPECT_EQ(events_->count(), 0u);
  // The file must not even be created with defaults: a week left unrecorded can still be announced
  // once something is saved.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Metadata/app_preferences.json"));
}

TEST_F(WeeklyDigestSchedule, ConcurrentChecksAnnounceTheWeekOnceAndKeepOtherPreferences) {
  const uint64_t wednesday = digest_local_ms(2025, 1, 15, 14);
  saves_before(wednesday, 5);
  ASSERT_TRUE(app_preferences_update(root_.path(), [](AppPreferences& p) {
                p.ui_locale = "en";
                return true;
              }).ok());
  std::atomic<int> announced{0};
  std::vector<std::thread> checks;
  for (int i = 0; i < 6; ++i) {
    // Each thread builds its own application state, like separate starts of the program on one
    // data root. Exactly one of them may win the week.
    checks.emplace_back([&] {
      if (weekly_digest_tick(*start_program(), wednesday) == DigestTickOutcome::announced) ++announced;
    });
  }
  // A writer of another key at the same time.
  std::thread writer([&] {
    // Rewrites another key while the week is being claimed. If either side saved an outdated copy
    // of the preferences, the week id or the value 321 would be missing at the end.
    for (int i = 0; i < 20; ++i) {
      (void)app_preferences_update(root_.path(), [](AppPreferences& p) {
        p.max_versions_per_file = 321;
        return true;
      });
    }
  });
  // Everything is joined before the results are read, so the final counts and preferences are
  // settled.
  for (auto& t : checks) t.join();
  writer.join();
  EXPECT_EQ(announced.load(), 1);
  EXPECT_EQ(notifier_->calls().size(), 1u);
  const AppPreferences after = app_preferences_load(root_.path());
  EXPECT_EQ(after.weekly_digest.last_notified_week_id, "2025-W03");
  EXPECT_EQ(after.ui_locale, "en");
  EXPECT_EQ(after.max_versions_per_file, 321u);
}

TEST(WeeklyDigestBody, RiskFormAndQuietForm) {
  WeeklyDigest report;
  report.versions_added = 10;
  report.risk_events = 3;
  EXPECT_EQ(weekly_digest_notification_body(report),
            "지난 일주일, KELVO가 위험·충돌 직전 3번 붙잡고 10번 지켜냈어요. 리포트를 확인해 보세요.");
  // Zero risk events selects the other sentence, which mentions only the number of versions.
  report.risk_events = 0;
  EXPECT_EQ(weekly_digest_notification_body(report),
            "지난 일주일, 모르는 사이 10번 되돌릴 순간을 남겼어요. KELVO가 해 온 일을 확인해 보세요.");
}

TEST(WeeklyDigestWake, WaitsUntilTwoSecondsAfterTheNextMondayNine) {
  testing::ScopedTimeZone zone{"Asia/Seoul"};
  const uint64_t hour = 3600000;
  // From 08:00 the gate is one hour away, and two seconds are added: 3,602,000 ms.
  EXPECT_EQ(weekly_digest_next_wait_ms(digest_local_ms(2025, 1, 13, 8)), hour + 2000);
  // Exactly 09:00 already counts as past the gate, so the wait goes to the following Monday
  // instead of being two seconds.
  EXPECT_EQ(weekly_digest_next_wait_ms(digest_local_ms(2025, 1, 13, 9)), kWeekMs + 2000);
  EXPECT_EQ(weekly_digest_next_wait_ms(digest_local_ms(2025, 1, 15, 9)), 5 * 24 * hour + 2000);
  // Sunday 23:59:59: the next week's 09:00.
  EXPECT_EQ(weekly_digest_next_wait_ms(digest_local_ms(2025, 1, 19, 23, 59, 59)), 9 * hour + 1000 + 2000);
}

TEST(WeeklyDigestWake, AMondayMidnightInADaylightGapStillWaitsForTheGateNotFiveSeconds) {
  // Summer time begins on the second Monday of March at 00:00 (to 01:00).
  testing::ScopedTimeZone zone{"XST0XDT,M3.2.1/0,M11.1.1/0"};
  const uint64_t monday_two = digest_local_ms(2025, 3, 10, 2);  // 01:00 UTC
  const auto [start, end] = weekly_digest_week_bounds(monday_two);
  // Midnight does not exist on this day, so the week begins at 01:00 on the clock, one hour before
  // the instant tested.
  EXPECT_EQ(start, monday_two - 3600000);  // 01:00 local, the first valid instant
  EXPECT_GT(weekly_digest_next_wait_ms(monday_two), 7 * 3600000u);
  // The gate is nine elapsed hours after the week's start. From 01:00 that is 10:00 on the clock,
  // eight hours after 02:00.
  EXPECT_EQ(weekly_digest_next_wait_ms(monday_two), 8 * 3600000u + 2000);
}

TEST_F(WeeklyDigestSchedule, TheTaskChecksAfterItsFirstDelayAndStopsPromptly) {
  // The task reads the wall clock: saves just before now.
  const uint64_t now = unix_ms_from(std::chrono::system_clock::now());
  saves_before(now, 3);
  const auto [start, end] = weekly_digest_week_bounds(now);
  // The test may itself run on a Monday before nine in Seoul. Then silence is the right result, so
  // the expectation follows the real time.
  const bool gate_open = now >= start + kDigestAnnounceOffsetMs;
  auto state = start_program();
  {
    WeeklyDigestTask task(state, std::chrono::milliseconds(50));
    // The preferences file appears when the week is recorded, which makes it the sign that the
    // first check ran. The loop gives up after 200 waits of 20 ms, about 4 seconds, and before the
    // gate it runs that long.
    for (int i = 0; i < 200 && !std::filesystem::exists(root_.path() / "Metadata/app_preferences.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto began = std::chrono::steady_clock::now();
    task.stop();
    // The next wake-up can be days away, so stopping has to interrupt the wait and not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
  if (gate_open) {
    EXPECT_EQ(weekly_digest_prefs_load(root_.path()).last_notified_week_id, weekly_digest_week_id(now));
    EXPECT_EQ(notifier_->calls().size(), 1u);
  } else {
    EXPECT_TRUE(notifier_->calls().empty());
  }
}

}  // namespace
}  // namespace kelvo::desktop_shell
