// The week report's commands through the real dispatcher on a temporary data root:
// the record's keys, storing and marking weeks next to other preferences, rejected
// arguments, and a broken I/O lock.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop_shell/shell_history_tree.h"
#include "desktop_shell/weekly_digest.h"
#include "settings/app_preferences.h"
#include "support/commands_fixture.h"

namespace kelvo::testing {
namespace {

// Week ids depend on the local date, so the zone is fixed for the whole test. The digest cache is
// not tied to a data root, hence it is cleared on both sides: a report from another test's folder
// could otherwise be returned here.
class WeeklyDigestCommands : public CommandsTest {
 protected:
  void SetUp() override { desktop_shell::weekly_digest_cache_clear(); }
  void TearDown() override { desktop_shell::weekly_digest_cache_clear(); }
  ScopedTimeZone zone_{"Asia/Seoul"};
};

TEST_F(WeeklyDigestCommands, PrefsReadAsTheFourKeysInOrderWithDefaults) {
  const CommandReply reply = call("get_weekly_digest_prefs", nlohmann::json::object());
  ASSERT_TRUE(reply.ok) << reply.json;
  // The reply is compared as raw text, not as parsed JSON, because only that shows the order of
  // the keys and that an unset week is written as null instead of being left out.
  EXPECT_EQ(reply.json,
            R"({"notificationsEnabled":true,"lastNotifiedWeekId":null,"lastAutoShownWeekId":null,"dismissedWeekId":null})");
}

TEST_F(WeeklyDigestCommands, SetStoresAllFourAndMissingIdsClearTheirKeysKeepingOtherPreferences) {
  // Fills two week ids that the command below leaves out, and a language it knows nothing about.
  // The first two must be gone afterwards and the language must remain.
  ASSERT_TRUE(app_preferences_update(root_.path(), [](AppPreferences& p) {
                p.ui_locale = "en";
                p.weekly_digest.last_notified_week_id = "2025-W01";
                p.weekly_digest.dismissed_week_id = "2025-W01";
                return true;
              }).ok());
  // The unknown key "other" does not make the command fail. The reply to a successful store is
  // null.
  EXPECT_TRUE(ok("set_weekly_digest_prefs",
                 {{"prefs", {{"notificationsEnabled", false}, {"lastAutoShownWeekId", "2025-W02"}, {"other", 1}}}})
                  .is_null());
  const AppPreferences after = app_preferences_load(root_.path());
  EXPECT_FALSE(after.weekly_digest.notifications_enabled);
  EXPECT_EQ(after.weekly_digest.last_notified_week_id, std::nullopt);
  EXPECT_EQ(after.weekly_digest.last_auto_shown_week_id, "2025-W02");
  EXPECT_EQ(after.weekly_digest.dismissed_week_id, std::nullopt);
  EXPECT_EQ(after.ui_locale, "en");
}

TEST_F(WeeklyDigestCommands, SetWithoutNotificationsEnabledIsRejectedAndChangesNothing) {
  // Stores false first because the default is true: if the rejected call fell back to defaults and
  // saved them, the switch would visibly flip.
  ASSERT_TRUE(ok("set_weekly_digest_prefs", {{"prefs", {{"notificationsEnabled", false}}}}).is_null());
  const std::string text = rejected("set_weekly_digest_prefs", {{"prefs", {{"lastNotifiedWeekId", "2025-W02"}}}});
  // The error text has to name the argument that could not be read.
  EXPECT_NE(text.find("prefs"), std::string::npos) << text;
  EXPECT_FALSE(app_preferences_load(root_.path()).weekly_digest.notifications_enabled);
  EXPECT_EQ(app_preferences_load(root_.path()).weekly_digest.last_notified_week_id, std::nullopt);
}

TEST_F(WeeklyDigestCommands, MarkSetsTheCurrentWeekForEachTrueFlagOnly) {
  const std::string week = desktop_shell::weekly_digest_week_id(now_ms());
  // An id from the year 2000 cannot be the current week, so a mark that wrongly touches this key
  // is seen at once.
  ASSERT_TRUE(ok("set_weekly_digest_prefs",
                 {{"prefs", {{"notificationsEnabled", true}, {"lastNotifiedWeekId", "2000-W01"}}}})
                  .is_null());
  // Only autoShown is true: that key gets the current week, the old notified id stays and the
  // dismissed one remains null. A false flag means "leave as it is", not "clear".
  const nlohmann::json marked = ok("mark_weekly_digest_ui_state", {{"notified", false}, {"autoShown", true}, {"dismissed", false}});
  EXPECT_EQ(marked, (nlohmann::json{{"notificationsEnabled", true},
                                    {"lastNotifiedWeekId", "2000-W01"},
                                    {"lastAutoShownWeekId", week},
                                    {"dismissedWeekId", nullptr}}));
  const nlohmann::json all = ok("mark_weekly_digest_ui_state", {{"notified", true}, {"autoShown", false}, {"dismissed", true}});
  EXPECT_EQ(all["lastNotifiedWeekId"], week);
  EXPECT_EQ(all["dismissedWeekId"], week);
  EXPECT_EQ(app_preferences_load(root_.path()).weekly_digest.dismissed_week_id, week);
  // All three flags are required. Leaving out dismissed is refused, not read as false.
  EXPECT_FALSE(rejected("mark_weekly_digest_ui_state", {{"notified", true}, {"autoShown", true}}).empty());
}

TEST_F(WeeklyDigestCommands, GetWeeklyDigestCountsTheWeekBeforeNow) {
  history::LocalHistory doc = history::new_local_history("drive_a", "poster.psd");
  const uint64_t now = now_ms();
  // Two versions lie one and two minutes back. The third is a minute older than the seven-day
  // window, so the counts are 2 versions and 1 risk event.
  doc.versions.push_back(shell_test_version("a", now - 60000, "risk_checkpoint", 10));
  doc.versions.push_back(shell_test_version("b", now - 120000, "auto_saved", 10));
  doc.versions.push_back(shell_test_version("old", now - desktop_shell::kWeekMs - 60000, "auto_saved", 10));
  write_shell_history_document(root_.path(), "drive_a", "poster_psd", doc);
  const nlohmann::json report = ok("get_weekly_digest", nlohmann::json::object());
  // The command reads the clock itself, a little later than this test did. The id is therefore
  // checked against the report's own window end and not against now.
  EXPECT_EQ(report["weekId"], desktop_shell::weekly_digest_week_id(report["windowEndMs"].get<uint64_t>()));
  EXPECT_EQ(report["versionsAdded"], 2);
  EXPECT_EQ(report["riskEvents"], 1);
}

TEST_F(WeeklyDigestCommands, ABrokenIoLockFailsEveryCommandWithIoErrorAndWritesNothing) {
  // Read straight from the file, without the commands, so the same read still works for the
  // comparison after the lock is broken.
  const AppPreferences before = app_preferences_load(root_.path());
  env_.state->io_lock->mark_broken();
  // The arguments are complete and valid, so the error can only come from the lock and not from a
  // refused argument.
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"get_weekly_digest", nlohmann::json::object()},
      {"get_weekly_digest_prefs", nlohmann::json::object()},
      {"set_weekly_digest_prefs", {{"prefs", {{"notificationsEnabled", false}}}}},
      {"mark_weekly_digest_ui_state", {{"notified", true}, {"autoShown", true}, {"dismissed", true}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejected(name, args), "io_error");
  }
  // Compares the whole preferences record: the set and mark commands must fail before they store
  // anything.
  EXPECT_EQ(app_preferences_load(root_.path()), before);
}

}  // namespace
}  // namespace kelvo::testing
