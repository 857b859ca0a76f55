// The preferences file: reading rules, normalisation, the loader's one rewrite, the
// size guards on both sides, the record's JSON form and the serialised writers.
#include "settings/app_preferences.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "core/data_files.h"
#include "base/record_kit/record_io.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/text_match.h"
#include "settings/ui_locale.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The location is spelled out here instead of being built from kAppPreferencesRel. Tests write
// through that constant and read back through this path, so a change of folder or file name makes
// them fail.
fs::path prefs_path(const fs::path& root) { return root / "Metadata" / "app_preferences.json"; }

using testing::inode_of;
using testing::put;
using testing::slurp;

// The files beside `folder`'s entries whose names match `pattern`.
using testing::files_matching;

// Builds the regular expression for a file moved aside. The dots are escaped so that they match
// only dots, and the process id ties the match to this run. With reason "corrupt" and process id
// 4242 it accepts app_preferences.json.corrupt.4242.0, where the last part can be any run of
// digits.
std::string backup_pattern(const char* reason) {
  return std::string("app_preferences\\.json\\.") + reason + "\\." + std::to_string(::getpid()) +
         "\\.[0-9]+";
}

class ScopedFault {
 public:
  explicit ScopedFault(AtomicWriteFault fault) { set_atomic_write_fault_for_testing(fault); }
  ~ScopedFault() { set_atomic_write_fault_for_testing(AtomicWriteFault::none); }
};

// The default record in the file's pretty form, every key in its place.
constexpr const char* kDefaultRecordText = R"({
  "setupCompleted": false,
  "onboardingTourStep": "idle",
  "launchAtLogin": true,
  "maxVersionsPerFile": 200,
  "localRetentionHours": 72,
  "delta": {
    "remoteUploadEnabled": false,
    "localHistoryEnabled": true,
    "minFileBytes": 10485760,
    "extensionAllowlist": [],
    "fullSnapshotEveryNVersions": 8,
    "chunkingMode": "auto"
  },
  "adaptiveSnapshot": {
    "enabled": true,
    "preset": "balanced",
    "minIntervalMsLocal": 0,
    "minIntervalMsWebdav": 0,
    "minSizeChangePercent": 0,
    "duplicateFingerprintWindowMs": 0,
    "tieredGcEnabled": true,
    "tier1WindowMs": 0,
    "tier1MaxVersions": 0,
    "tier2WindowMs": 0,
    "tier2MaxVersions": 0
  },
  "cloudHistory": {
    "enabled": false,
    "baseUrl": "",
    "cloudPrimaryStorage": true,
    "cloudSpilloverLocalPath": "",
    "cloudSpilloverBookmark": null,
    "cloudSpilloverEnabled": true
  },
  "kelvoAccountDisplayEmailCache": null,
  "liveGuardEnabled": true,
  "liveGuardComfortPreset": "balanced",
  "liveGuardStagingRoot": null,
  "liveGuardUnsavedProtectionEnabled": true,
  "liveGuardMaxCheckpointBytes": null,
  "adobeAutorecoverEnabled": true,
  "adobeAutorecoverFolderBookmarks": [],
  "weeklyDigestNotificationsEnabled": true,
  "weeklyDigestLastNotifiedWeekId": null,
  "weeklyDigestLastAutoShownWeekId": null,
  "weeklyDigestDismissedWeekId": null,
  "aiVersionSummaryEnabled": false,
  "aiVersionSummaryUsageMonth": null,
  "aiVersionSummaryUsageCount": 0,
  "clientShareSeenResponseIds": [],
  "clientShareResponseWatchBootstrapped": false,
  "usageReportsEnabled": false,
  "uiLocale": "ko"
})";

// Compares the written file with a literal, so key order, two-space indentation, the spelling of
// empty lists and nulls, and the lack of a final newline are all fixed. Adding, moving or renaming
// a key in the record means changing kDefaultRecordText as well.
TEST(AppPreferencesFile, DefaultRecordIsWrittenWithEveryKeyInOrder) {
  testing::TempFolder root;
  ASSERT_TRUE(app_preferences_json_write(root.path(), kAppPreferencesRel, app_preferences_default()).ok());
  EXPECT_EQ(slurp(prefs_path(root.path())), kDefaultRecordText);
  // Reading the file back must give launch_at_login true, because the key is present. The same
  // record with the key left out would read as false.
  EXPECT_EQ(app_preferences_load(root.path()), app_preferences_default());
}

// Every key with a value other than its default, already in its normal form.
constexpr const char* kEveryKeySetText = R"({
  "setupCompleted": true,
  "onboardingTourStep": "open_panel",
  "launchAtLogin": false,
  "maxVersionsPerFile": 321,
  "localRetentionHours": 48,
  "delta": {
    "remoteUploadEnabled": true,
    "localHistoryEnabled": false,
    "minFileBytes": 2000000,
    "extensionAllowlist": [
      "psd",
      "한글"
    ],
    "fullSnapshotEveryNVersions": 12,
    "chunkingMode": "fastcdc_v1"
  },
  "adaptiveSnapshot": {
    "enabled": false,
    "preset": "conservative",
    "minIntervalMsLocal": 1,
    "minIntervalMsWebdav": 2,
    "minSizeChangePercent": 3,
    "duplicateFingerprintWindowMs": 4,
    "tieredGcEnabled": false,
    "tier1WindowMs": 5,
    "tier1MaxVersions": 6,
    "tier2WindowMs": 7,
    "tier2MaxVersions": 8
  },
  "cloudHistory": {
    "enabled": true,
    "baseUrl": "https://history.example.com",
    "cloudPrimaryStorage": false,
    "cloudSpilloverLocalPath": "/spill",
    "cloudSpilloverBookmark": "bm",
    "cloudSpilloverEnabled": false
  },
  "kelvoAccountDisplayEmailCache": "me@example.com",
  "liveGuardEnabled": false,
  "liveGuardComfortPreset": "protection",
  "liveGuardStagingRoot": "/stage",
  "liveGuardUnsavedProtectionEnabled": false,
  "liveGuardMaxCheckpointBytes": 2097152,
  "adobeAutorecoverEnabled": false,
  "adobeAutorecoverFolderBookmarks": [
    "/m/1",
    "/m/2"
  ],
  "weeklyDigestNotificationsEnabled": false,
  "weeklyDigestLastNotifiedWeekId": "2026-W50",
  "weeklyDigestLastAutoShownWeekId": "2026-W49",
  "weeklyDigestDismissedWeekId": "2026-W48",
  "aiVersionSummaryEnabled": true,
  "aiVersionSummaryUsageMonth": "2026-12",
  "aiVersionSummaryUsageCount": 9,
  "clientShareSeenResponseIds": [
    "r1",
    "r2"
  ],
  "clientShareResponseWatchBootstrapped": true,
  "usageReportsEnabled": true,
  "uiLocale": "en"
})";

// The stored values already obey the loader's rules, so nothing may be changed on the way through.
// For example 321 versions is under the cap of 1000000, a snapshot interval of 12 is under 64, and
// 2097152 lies between the checkpoint limits 1048576 and 17179869184. A new key belongs in the
// text with a value other than its default, or a field that is never read would go unnoticed.
TEST(AppPreferencesFile, FileWithEveryKeySetRoundTripsByteForByte) {
  testing::TempFolder root;
  put(prefs_path(root.path()), kEveryKeySetText);
  const AppPreferences p = app_preferences_load(root.path());
  EXPECT_EQ(app_preferences_to_json(p), kEveryKeySetText);
  // The top-level keys of the feature sections land in their sections.
  EXPECT_EQ(p.account.display_email_cache, "me@example.com");
  // These keys sit at the top level of the file but in nested structs in memory. The text
  // comparison above would not notice two fields swapped in both directions, so the members are
  // checked by name.
  EXPECT_EQ(p.live_guard.staging_root, "/stage");
  EXPECT_EQ(p.live_guard.max_checkpoint_bytes, 2097152u);
  EXPECT_EQ(p.autorecover.folder_bookmarks, (std::vector<std::string>{"/m/1", "/m/2"}));
  EXPECT_EQ(p.weekly_digest.dismissed_week_id, "2026-W48");
  EXPECT_EQ(p.ai_summary.usage_count, 9u);
  EXPECT_TRUE(p.client_share.response_watch_bootstrapped);
  EXPECT_TRUE(p.usage_reports.enabled);

  // The callback edits nothing but returns true, which asks for a save. The bytes must therefore
  // survive the update path too, not just the conversion to text.
  ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences&) { return true; }).ok());
  EXPECT_EQ(slurp(prefs_path(root.path())), kEveryKeySetText);
}

// A missing file is the normal first start, not an error: the loader prints nothing and must not
// leave a folder or file behind merely because someone asked for the settings.
TEST(AppPreferencesFile, NoFileGivesTheDefaultRecordAndCreatesNothing) {
  testing::TempFolder root;
  ::testing::internal::CaptureStderr();
  AppPreferences p = app_preferences_load(root.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(p, app_preferences_default());
  // With no file at all this is true, while an existing file that lacks the key gives false. The
  // two kinds of default must not be merged.
  EXPECT_TRUE(p.launch_at_login);
  // Checks the folder and not just the file, since a loader that prepared the directory before
  // reading would otherwise pass.
  EXPECT_FALSE(fs::exists(root.path() / "Metadata"));
}

// AI summaries and usage reports are off until the user turns them on; a stored
// choice, on or off, is the user's and stays through any other save.
TEST(AppPreferencesFile, AiSummariesAndUsageReportsAreOffUnlessTheStoredFileSaysOn) {
  const struct {
    const char* name;
    // An empty optional means that no file is put in place, which is a different case from a file
    // without the keys.
    std::optional<std::string> stored;
    bool ai;
    bool usage;
  } cases[] = {
      {"no file", std::nullopt, false, false},
      {"a file without the keys", R"({"uiLocale": "en"})", false, false},
      {"summaries turned on", R"({"aiVersionSummaryEnabled": true})", true, false},
      {"summaries turned off", R"({"aiVersionSummaryEnabled": false})", false, false},
      {"reports turned on", R"({"usageReportsEnabled": true})", false, true},
      {"reports turned off", R"({"usageReportsEnabled": false, "aiVersionSummaryEnabled": true})", true, false},
  };
  // Each case reads the flags, saves an unrelated change and reads again. The second reading
  // matters because the save writes every key, so a wrong default would then be stored as if the
  // user had chosen it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder root;
    if (c.stored) put(prefs_path(root.path()), *c.stored);
    EXPECT_EQ(app_preferences_load(root.path()).ai_summary.enabled, c.ai);
    EXPECT_EQ(app_preferences_load(root.path()).usage_reports.enabled, c.usage);
    // Changes a field that has nothing to do with either flag, to force the whole record through a
    // load and a write. In the case without a file this also creates it.
    ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences& p) {
                  p.max_versions_per_file = 5;
                  return true;
                }).ok());
    const AppPreferences after = app_preferences_load(root.path());
    EXPECT_EQ(after.ai_summary.enabled, c.ai);
    EXPECT_EQ(after.usage_reports.enabled, c.usage);
    // Proves that the save took place; without it the flags could match simply because the file
    // was never rewritten.
    EXPECT_EQ(after.max_versions_per_file, 5u);
  }
}

// Fixes the value of each absent key. These are the values of a default-constructed
// AppPreferences, which differ from app_preferences_default() in launch_at_login.
TEST(AppPreferencesFile, EmptyObjectReadsAsTheValuesForAbsentKeys) {
  testing::TempFolder root;
  put(prefs_path(root.path()), "{}");
  AppPreferences p = app_preferences_load(root.path());
  EXPECT_FALSE(p.setup_completed);
  EXPECT_EQ(p.onboarding_tour_step, "idle");
  EXPECT_FALSE(p.launch_at_login) << "an existing file without the key is false";
  EXPECT_EQ(p.max_versions_per_file, 200u);
  EXPECT_EQ(p.local_retention_hours, 72u);
  EXPECT_EQ(p.delta, DeltaPreferences{});
  // The numbers are repeated as literals because the comparison with DeltaPreferences{} would
  // follow a changed initialiser without failing.
  EXPECT_EQ(p.delta.min_file_bytes, 10485760u);
  EXPECT_EQ(p.delta.full_snapshot_every_n_versions, 8u);
  EXPECT_EQ(p.delta.chunking_mode, "auto");
  EXPECT_TRUE(p.delta.local_history_enabled);
  EXPECT_FALSE(p.delta.remote_upload_enabled);
  EXPECT_EQ(p.adaptive_snapshot, AdaptiveSnapshotPreferences{});
  EXPECT_EQ(p.cloud_history, CloudHistoryPreferences{});
  // Absent optional texts and limits stay unset instead of becoming an empty string or zero, and
  // are written back as null.
  EXPECT_FALSE(p.account.display_email_cache);
  EXPECT_FALSE(p.live_guard.staging_root);
  EXPECT_FALSE(p.live_guard.max_checkpoint_bytes);
  EXPECT_FALSE(p.weekly_digest.last_notified_week_id);
  EXPECT_FALSE(p.weekly_digest.last_auto_shown_week_id);
  EXPECT_FALSE(p.weekly_digest.dismissed_week_id);
  EXPECT_FALSE(p.ai_summary.usage_month);
  EXPECT_EQ(p.live_guard.comfort_preset, "balanced");
  EXPECT_TRUE(p.live_guard.enabled);
  EXPECT_TRUE(p.live_guard.unsaved_protection_enabled);
  EXPECT_TRUE(p.autorecover.enabled);
  EXPECT_TRUE(p.weekly_digest.notifications_enabled);
  EXPECT_FALSE(p.ai_summary.enabled) << "AI summaries wait for the user to turn them on";
  EXPECT_TRUE(p.autorecover.folder_bookmarks.empty());
  EXPECT_TRUE(p.client_share.seen_response_ids.empty());
  EXPECT_EQ(p.ai_summary.usage_count, 0u);
  EXPECT_FALSE(p.client_share.response_watch_bootstrapped);
  EXPECT_EQ(p.ui_locale, "ko");

  // Written back, it is the default text except for launchAtLogin.
  std::string expected = kDefaultRecordText;
  // The 21 is the length of the text searched for: 15 characters for the quoted key, 2 for the
  // colon and space, 4 for true. It has to change together with that text, or the replacement eats
  // into the comma or leaves part of the old value.
  expected.replace(expected.find("\"launchAtLogin\": true"), 21, "\"launchAtLogin\": false");
  EXPECT_EQ(app_preferences_to_json(p), expected);
}

// One stored file and the record it must read as. The expectation is written as edits, so a case
// states only what differs from an object with no keys.
struct LoadCase {
  const char* name;
  // The exact bytes put on disk; they are also compared after the load, so spacing inside the
  // literal counts.
  std::string file;
  // Edits a record of absent keys (launchAtLogin false) into the expected one.
  std::function<void(AppPreferences&)> expect;
};

// Covers the readings that the loader adjusts silently: aliases, caps, trimming, fallback for
// unknown words. Each of them must leave the file untouched and print nothing, in contrast to
// fields of the wrong type, which cause a rewrite and a line on stderr.
TEST(AppPreferencesLoad, StoredFilesAreReadAndNormalised) {
  // Two more than the eight bookmarks that are kept, so the cap has something to cut.
  const std::string ten_marks =
      R"(["/m/1","/m/2","/m/3","/m/4","/m/5","/m/6","/m/7","/m/8","/m/9","/m/10"])";
  const LoadCase cases[] = {
      {"alias of maxVersionsPerFile", R"({"max_versions_per_file": 300})",
       [](AppPreferences& p) { p.max_versions_per_file = 300; }},
      {"alias of localRetentionHours", R"({"local_retention_hours": 5})",
       [](AppPreferences& p) { p.local_retention_hours = 5; }},
      {"retention limits capped, no lower bound",
       R"({"maxVersionsPerFile": 5000000, "localRetentionHours": 200000})",
       [](AppPreferences& p) {
         // Values above a cap are pulled down to it and not replaced by the default: 5000000
         // becomes 1000000 and 200000 becomes 100000. There is no matching floor, as the case with
         // zero versions shows.
         p.max_versions_per_file = 1000000;
         p.local_retention_hours = 100000;
       }},
      {"zero versions stays zero", R"({"maxVersionsPerFile": 0})",
       [](AppPreferences& p) { p.max_versions_per_file = 0; }},
      {"checkpoint limit raised", R"({"liveGuardMaxCheckpointBytes": 0})",
       [](AppPreferences& p) { p.live_guard.max_checkpoint_bytes = 1048576; }},
      {"checkpoint limit lowered", R"({"liveGuardMaxCheckpointBytes": 18446744073709551615})",
       [](AppPreferences& p) { p.live_guard.max_checkpoint_bytes = 17179869184ull; }},
      {"checkpoint limit within range", R"({"liveGuardMaxCheckpointBytes": 5000000000})",
       [](AppPreferences& p) { p.live_guard.max_checkpoint_bytes = 5000000000ull; }},
      {"checkpoint limit null", R"({"liveGuardMaxCheckpointBytes": null})", [](AppPreferences&) {}},
      {"full snapshot interval capped", R"({"delta": {"fullSnapshotEveryNVersions": 100}})",
       [](AppPreferences& p) { p.delta.full_snapshot_every_n_versions = 64; }},
      {"account e-mail null", R"({"kelvoAccountDisplayEmailCache": null})", [](AppPreferences&) {}},
      {"account e-mail kept", R"({"kelvoAccountDisplayEmailCache": "a@example.com"})",
       [](AppPreferences& p) { p.account.display_email_cache = "a@example.com"; }},
      {"unknown keys skipped at every level",
       R"({"futureSetting": {"deep": [1, {"x": null}]}, "delta": {"futureDelta": true, "minFileBytes": 5}})",
       [](AppPreferences& p) { p.delta.min_file_bytes = 5; }},
      {"tour step idle in capitals after setup",
       R"({"setupCompleted": true, "onboardingTourStep": "IDLE "})",
       [](AppPreferences& p) {
         // Once setup is completed, a tour step of "idle" no longer stands. "IDLE " is trimmed and
         // lower-cased to "idle" first and then becomes "completed", so the text has to be
         // normalised before the setup flag is consulted.
         p.setup_completed = true;
         p.onboarding_tour_step = "completed";
       }},
      {"unknown tour step after setup", R"({"setupCompleted": true, "onboardingTourStep": "tour_9"})",
       [](AppPreferences& p) {
         // The same unknown step gives "completed" here but "idle" in the case before setup, so
         // the fallback depends on setupCompleted and not on the step alone.
         p.setup_completed = true;
         p.onboarding_tour_step = "completed";
       }},
      {"tour step trimmed and lower-cased", R"({"onboardingTourStep": " Drive_Name\t"})",
       [](AppPreferences& p) { p.onboarding_tour_step = "drive_name"; }},
      {"unknown tour step before setup", R"({"onboardingTourStep": "tour_9"})",
       [](AppPreferences&) {}},
      {"locale EN-gb", R"({"uiLocale": " EN-gb"})", [](AppPreferences& p) { p.ui_locale = "en"; }},
      {"locale de", R"({"uiLocale": "de"})", [](AppPreferences& p) { p.ui_locale = "ko"; }},
      {"locale e", R"({"uiLocale": "e"})", [](AppPreferences& p) { p.ui_locale = "ko"; }},
      {"chunking FastCDC", R"({"delta": {"chunkingMode": "FastCDC"}})",
       [](AppPreferences& p) { p.delta.chunking_mode = "fastcdc_v1"; }},
      {"chunking Auto with spaces", R"({"delta": {"chunkingMode": " Auto "}})",
       [](AppPreferences& p) { p.delta.chunking_mode = "auto"; }},
      {"chunking unknown", R"({"delta": {"chunkingMode": "rabin"}})",
       [](AppPreferences& p) { p.delta.chunking_mode = "fixed_4m"; }},
      {"ten bookmarks", R"({"adobeAutorecoverFolderBookmarks": )" + ten_marks + "}",
       [](AppPreferences& p) {
         // The first eight are kept in their order and the last two dropped.
         p.autorecover.folder_bookmarks = {"/m/1", "/m/2", "/m/3", "/m/4",
                                                 "/m/5", "/m/6", "/m/7", "/m/8"};
       }},
      {"first and third bookmark blank",
       R"({"adobeAutorecoverFolderBookmarks": ["", " /m/2 ", " ", "/m/4","/m/5","/m/6","/m/7","/m/8","/m/9","/m/10"]})",
       [](AppPreferences& p) {
         // The cap counts entries before blanks are removed. The first eight of the ten are "", "
         // /m/2 ", " " and /m/4 to /m/8; taking out the two blanks leaves six. /m/9 and /m/10 do
         // not move up into the free places, which they would if the order of the two steps were
         // reversed.
         p.autorecover.folder_bookmarks = {"/m/2", "/m/4", "/m/5", "/m/6", "/m/7", "/m/8"};
       }},
      {"staging root of spaces", R"({"liveGuardStagingRoot": "   "})", [](AppPreferences&) {}},
      {"staging root trimmed", "{\"liveGuardStagingRoot\": \"\\u3000/stage \"}",
       [](AppPreferences& p) { p.live_guard.staging_root = "/stage"; }},
      {"empty comfort preset", R"({"liveGuardComfortPreset": ""})", [](AppPreferences&) {}},
      {"blank snapshot preset; others kept untrimmed",
       R"({"adaptiveSnapshot": {"preset": "  "}, "liveGuardComfortPreset": " protection "})",
       [](AppPreferences& p) { p.live_guard.comfort_preset = " protection "; }},
      {"cloud history with only enabled", R"({"cloudHistory": {"enabled": true}})",
       [](AppPreferences& p) { p.cloud_history.enabled = true; }},
      {"base URL trimmed", R"({"cloudHistory": {"baseUrl": "  https://h.example/ \n"}})",
       [](AppPreferences& p) { p.cloud_history.base_url = "https://h.example/"; }},
  };
  // Every case gets its own folder, so a file left by one cannot influence the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder root;
    put(prefs_path(root.path()), c.file);
    ::testing::internal::CaptureStderr();
    AppPreferences got = app_preferences_load(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Default construction gives the record of absent keys. Starting from
    // app_preferences_default() would make launchAtLogin true and fail the cases, since none of
    // the files has that key.
    AppPreferences want;
    c.expect(want);
    EXPECT_EQ(app_preferences_to_json(got), app_preferences_to_json(want));
    EXPECT_EQ(slurp(prefs_path(root.path())), c.file) << "normalising alone never saves";
  }
}

// Extensions are limited in number and length only. Empty and untrimmed entries stay as stored,
// unlike the autorecover bookmarks, which are trimmed and lose their blanks.
TEST(AppPreferencesLoad, ExtensionAllowlistIsCappedButNotCleaned) {
  testing::TempFolder root;
  // Three special entries come first: an empty one, one with spaces around it, and one of 300
  // characters to run into the length limit.
  std::string list = "[\"\", \" .psd \", \"" + std::string(300, 'x') + "\"";
  // Counting starts at 3 so that the number in each entry equals its index. With the three entries
  // before it the list has 300 elements.
  for (int i = 3; i < 300; ++i) list += ",\".e" + std::to_string(i) + "\"";
  list += "]";
  put(prefs_path(root.path()), "{\"delta\": {\"extensionAllowlist\": " + list + "}}");
  auto allow = app_preferences_load(root.path()).delta.extension_allowlist;
  // 300 entries are cut to 256, and the last one left is the entry at index 255, ".e255", so it is
  // the end of the list that goes.
  ASSERT_EQ(allow.size(), 256u);
  EXPECT_EQ(allow[0], "");
  EXPECT_EQ(allow[1], " .psd ");
  EXPECT_EQ(allow[2], std::string(256, 'x'));
  EXPECT_EQ(allow[255], ".e255");
}

// Text that is not a JSON object as a whole is never used in part. The bytes are kept under a
// backup name and the caller gets the record for a missing file.
TEST(AppPreferencesLoad, RejectedFilesAreMovedAsideAndGiveTheDefaults) {
  // The null and the lone string are well-formed JSON but not objects, and are treated like broken
  // text. The last two files begin with a readable launchAtLogin of false, which must not reach
  // the result.
  const std::pair<const char*, const char*> cases[] = {
      {"empty file", ""},
      {"the literal null", "null"},
      {"a string", R"("setupCompleted")"},
      {"not JSON", "setupCompleted=true"},
      {"a bad value that is not JSON either", R"({"launchAtLogin": false, "maxVersionsPerFile": "33})"},
      {"trailing text", R"({"launchAtLogin": false} launchAtLogin)"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testing::TempFolder root;
    put(prefs_path(root.path()), bytes);
    ::testing::internal::CaptureStderr();
    AppPreferences got = app_preferences_load(root.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    // launch_at_login tells the outcomes apart: it is true in this record, but would be false both
    // in the record of absent keys and in one salvaged from the last two files.
    EXPECT_EQ(got, app_preferences_default());
    // Nothing is written in place of the moved file, so the next load meets the ordinary case of
    // no file.
    EXPECT_FALSE(fs::exists(prefs_path(root.path())));
    auto backups = files_matching(root.path() / "Metadata", backup_pattern("corrupt"));
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), bytes);
    // A result of 0 from rfind with start 0 means that the line begins with this text. What
    // follows the prefix is left open, because it describes the individual error.
    EXPECT_EQ(err.rfind("app_preferences.json invalid_json: ", 0), 0u) << err;
    EXPECT_NE(err.find("(backup=" + backups[0].filename().string() + ")\n"), std::string::npos)
        << err;
    // Exactly one newline means one line per rejected file, even though the message carries
    // details of the error.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// A user's settings away from their defaults: at the top, in inlined sections and in
// nested ones.
constexpr const char* kUserPrefsText = R"({
  "setupCompleted": true,
  "launchAtLogin": false,
  "uiLocale": "en",
  "maxVersionsPerFile": 33,
  "localRetentionHours": 48,
  "delta": {"minFileBytes": 2000000, "chunkingMode": "fastcdc_v1"},
  "cloudHistory": {"enabled": true, "baseUrl": "https://h.example"},
  "liveGuardEnabled": false,
  "liveGuardStagingRoot": "/stage"
})";

// What kUserPrefsText reads as when nothing in it is spoiled. The cases of the next test edit this
// record, so both have to change together.
AppPreferences user_prefs_record() {
  AppPreferences p;
  p.setup_completed = true;
  // The text has no tour step. The absent key reads as "idle", and because setup is completed that
  // turns into "completed".
  p.onboarding_tour_step = "completed";
  p.launch_at_login = false;
  p.ui_locale = "en";
  p.max_versions_per_file = 33;
  p.local_retention_hours = 48;
  p.delta.min_file_bytes = 2000000;
  p.delta.chunking_mode = "fastcdc_v1";
  p.cloud_history.enabled = true;
  p.cloud_history.base_url = "https://h.example";
  p.live_guard.enabled = false;
  p.live_guard.staging_root = "/stage";
  return p;
}

// A valid object with unreadable fields is repaired field by field, not rejected. The file as
// found is kept as a backup, the repaired record takes its place, and one line names the fields
// concerned.
TEST(AppPreferencesLoad, FieldsThatDoNotReadTakeTheirDefaultsAndEveryOtherSettingIsKept) {
  using nlohmann::json;
  // Parses the user's file, lets the case damage it and writes it out again. nlohmann::json keeps
  // object keys sorted, so the resulting file is in alphabetical order and not in the order of
  // kUserPrefsText.
  auto spoiled = [](const std::function<void(json&)>& spoil) {
    json j = json::parse(kUserPrefsText);
    spoil(j);
    return j.dump(2);
  };
  // The user's file with one more member in front (its key then repeats).
  auto led_by = [](const std::string& member) {
    // substr(1) drops the opening brace, and the new member goes in after a fresh one. It thus
    // comes before the user's own value for the same field, which becomes the repeat.
    return "{" + member + "," + std::string(kUserPrefsText).substr(1);
  };
  struct Case {
    const char* name;
    std::string file;
    const char* skipped;  // as the line names them
    std::function<void(AppPreferences&)> expect;  // edits the user's record
  };
  // Two expectations edit nothing although a field is reported. An unreadable launchAtLogin takes
  // the value for an absent key, false, which the user's record already holds. A null tour step
  // falls back to "idle" and becomes "completed" because setup is done. The 32-bit case uses
  // 4294967296, one more than the largest uint32_t; it is unreadable and gives 72, whereas a count
  // that fits but is too large is capped.
  const Case cases[] = {
      {"count as text", spoiled([](json& j) { j["maxVersionsPerFile"] = "33"; }), "maxVersionsPerFile",
       [](AppPreferences& p) { p.max_versions_per_file = 200; }},
      {"negative count", spoiled([](json& j) { j["maxVersionsPerFile"] = -1; }), "maxVersionsPerFile",
       [](AppPreferences& p) { p.max_versions_per_file = 200; }},
      {"fractional count", spoiled([](json& j) { j["localRetentionHours"] = 1.5; }), "localRetentionHours",
       [](AppPreferences& p) { p.local_retention_hours = 72; }},
      {"count beyond 32 bits", spoiled([](json& j) { j["localRetentionHours"] = 4294967296ull; }),
       "localRetentionHours", [](AppPreferences& p) { p.local_retention_hours = 72; }},
      {"bool as number", spoiled([](json& j) { j["liveGuardEnabled"] = 0; }), "liveGuardEnabled",
       [](AppPreferences& p) { p.live_guard.enabled = true; }},
      {"bool as text", spoiled([](json& j) { j["launchAtLogin"] = "false"; }), "launchAtLogin",
       [](AppPreferences&) {}},
      {"string as list", spoiled([](json& j) { j["uiLocale"] = json::array({"en"}); }), "uiLocale",
       [](AppPreferences& p) { p.ui_locale = "ko"; }},
      {"optional string as list", spoiled([](json& j) { j["liveGuardStagingRoot"] = json::array({"/stage"}); }),
       "liveGuardStagingRoot", [](AppPreferences& p) { p.live_guard.staging_root.reset(); }},
      {"tour step null", spoiled([](json& j) { j["onboardingTourStep"] = nullptr; }), "onboardingTourStep",
       [](AppPreferences&) {}},
      {"field of a nested section", spoiled([](json& j) { j["delta"]["minFileBytes"] = "2000000"; }),
       "delta.minFileBytes", [](AppPreferences& p) { p.delta.min_file_bytes = 10485760; }},
      {"bool of a nested section", spoiled([](json& j) { j["cloudHistory"]["enabled"] = "yes"; }),
       "cloudHistory.enabled", [](AppPreferences& p) { p.cloud_history.enabled = false; }},
      {"nested section null", spoiled([](json& j) { j["delta"] = nullptr; }), "delta",
       [](AppPreferences& p) { p.delta = DeltaPreferences{}; }},
      {"two fields", spoiled([](json& j) {
         // The keys are damaged in one order but reported in the other. Sorting puts delta before
         // maxVersionsPerFile in the file, and the line lists fields in the order of the file.
         j["maxVersionsPerFile"] = "33";
         j["delta"]["chunkingMode"] = 4;
       }),
       "delta.chunkingMode, maxVersionsPerFile",
       [](AppPreferences& p) {
         // Only the damaged member of delta goes back to its default; min_file_bytes keeps the
         // user's 2000000. The whole section is reset only when delta itself cannot be read.
         p.max_versions_per_file = 200;
         p.delta.chunking_mode = "auto";
       }},
      {"both names of one field", led_by(R"("max_versions_per_file": 300)"), "maxVersionsPerFile",
       [](AppPreferences& p) { p.max_versions_per_file = 300; }},
      {"a key twice", led_by(R"("uiLocale": "ko")"), "uiLocale", [](AppPreferences& p) { p.ui_locale = "ko"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder root;
    put(prefs_path(root.path()), c.file);
    ::testing::internal::CaptureStderr();
    const AppPreferences got = app_preferences_load(root.path());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Starts from the user's record and not from the defaults, so every setting that a case does
    // not mention is checked to have survived.
    AppPreferences want = user_prefs_record();
    c.expect(want);
    EXPECT_EQ(app_preferences_to_json(got), app_preferences_to_json(want));

    // The user's original is kept; the repaired record replaces it.
    auto backups = files_matching(root.path() / "Metadata", backup_pattern("corrupt"));
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), c.file);
    // Unlike a rejected file, which leaves nothing behind, a partly readable one is replaced at
    // once by the full normalised record.
    EXPECT_EQ(slurp(prefs_path(root.path())), app_preferences_to_json(got));
    // The whole line is compared, so any other output during the load fails the test. A field
    // stored under its alias is still listed by its main name, as the case with both names shows.
    EXPECT_EQ(err, std::string("[settings] app_preferences.json: fields that did not read were left at their "
                               "defaults (a repeated key keeps its first value): ") +
                       c.skipped + "; original kept as " + backups[0].filename().string() + "\n");

    // The next load reads the repaired file as it is, silently.
    const ino_t inode = inode_of(prefs_path(root.path()));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app_preferences_load(root.path()), got);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A save that replaced the file would show up as a new inode even with identical bytes, which
    // a comparison of the contents would miss.
    EXPECT_EQ(inode_of(prefs_path(root.path())), inode);
  }
}

// The file holds an e-mail address and a URL in fields of the wrong type. The line on stderr may
// say which fields failed but must not repeat what was in them.
TEST(AppPreferencesLoad, TheLineNamesKeysButNeverValues) {
  testing::TempFolder root;
  put(prefs_path(root.path()),
      R"({"kelvoAccountDisplayEmailCache": ["me@example.com"], "cloudHistory": {"baseUrl": {"u": "https://secret.example"}}})");
  ::testing::internal::CaptureStderr();
  (void)app_preferences_load(root.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The names follow the order of the file: the account key is first here, though the written
  // record places cloudHistory before it. The semicolon marks the end of the list, so no further
  // name can follow.
  EXPECT_NE(err.find("kelvoAccountDisplayEmailCache, cloudHistory.baseUrl;"), std::string::npos) << err;
  // Both stored values contain "example", so one search covers the address and the URL.
  EXPECT_EQ(err.find("example"), std::string::npos) << err;
}

// The limit is inclusive: a file of exactly kAppPreferencesMaxBytes is read, and one byte more
// moves it aside.
TEST(AppPreferencesLoad, SizeGuardReadsExactlyTheLimitAndMovesLargerFilesAside) {
  const std::string body = R"({"maxVersionsPerFile": 7})";
  {
    testing::TempFolder root;
    // Whitespace after the object is valid JSON, so it fills the file without changing the record.
    // The body is 25 bytes long, which leaves 524263 spaces.
    std::string at_limit = body + std::string(kAppPreferencesMaxBytes - body.size(), ' ');
    // Fixes the limit itself at 524288 bytes, or 512 KiB; the padding alone would follow any new
    // value of the constant.
    ASSERT_EQ(at_limit.size(), 524288u);
    put(prefs_path(root.path()), at_limit);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app_preferences_load(root.path()).max_versions_per_file, 7u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(prefs_path(root.path())), at_limit);
  }
  {
    testing::TempFolder root;
    // The same object with one byte too many. Its contents would parse, so what happens next is
    // due to the size alone.
    std::string over = body + std::string(kAppPreferencesMaxBytes + 1 - body.size(), '\n');
    ASSERT_EQ(over.size(), 524289u);
    put(prefs_path(root.path()), over);
    ::testing::internal::CaptureStderr();
    AppPreferences got = app_preferences_load(root.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The stored 7 must not show through: the caller gets 200, as with no file.
    EXPECT_EQ(got, app_preferences_default());
    EXPECT_FALSE(fs::exists(prefs_path(root.path())));
    // The backup carries its own reason, "oversized", which keeps it apart from files that could
    // not be parsed.
    auto backups = files_matching(root.path() / "Metadata", backup_pattern("oversized"));
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(slurp(backups[0]), over);
    EXPECT_EQ(err, "app_preferences.json too large (524289 bytes), moved aside (" +
                       backups[0].filename().string() + ")\n");
  }
}

// A stored interval of 0 is the one readable value that makes the loader write. It becomes 8, and
// the record is saved so that the repair does not recur with each load.
TEST(AppPreferencesLoad, ZeroSnapshotIntervalIsRepairedOnDiskOnce) {
  struct Case {
    const char* name;
    const char* delta;
    bool local_history_after;
  };
  // The repair also decides about local history. If everything else in delta is at its default, a
  // stored false is turned back to true. If another field differs, as with minFileBytes 1, the
  // false is kept.
  const Case cases[] = {
      {"rest of delta at defaults", R"({"fullSnapshotEveryNVersions": 0, "localHistoryEnabled": false})",
       true},
      {"another delta field changed",
       R"({"fullSnapshotEveryNVersions": 0, "localHistoryEnabled": false, "minFileBytes": 1})", false},
      {"local history already on", R"({"fullSnapshotEveryNVersions": 0})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder root;
    // The two extra keys show what the save does to the rest of the file: one needs normalising,
    // the other is unknown to the record.
    put(prefs_path(root.path()),
        std::string(R"({"uiLocale": "EN", "futureKey": 1, "delta": )") + c.delta + "}");
    AppPreferences got = app_preferences_load(root.path());
    EXPECT_EQ(got.delta.full_snapshot_every_n_versions, 8u);
    EXPECT_EQ(got.delta.local_history_enabled, c.local_history_after);

    // The file now holds the normalised record, in the pretty form.
    const std::string on_disk = slurp(prefs_path(root.path()));
    EXPECT_EQ(on_disk, app_preferences_to_json(got));
    EXPECT_NE(on_disk.find("\"fullSnapshotEveryNVersions\": 8"), std::string::npos);
    // "EN" would stay on disk if it were the only thing to normalise. It is stored as "en" here
    // because the repair writes the whole record.
    EXPECT_NE(on_disk.find("\"uiLocale\": \"en\""), std::string::npos);
    // Unknown keys are not carried in the record, so a rewrite loses them.
    EXPECT_EQ(on_disk.find("futureKey"), std::string::npos);

    // The next load finds nothing to repair and leaves the file alone.
    const ino_t inode = inode_of(prefs_path(root.path()));
    EXPECT_EQ(app_preferences_load(root.path()), got);
    EXPECT_EQ(inode_of(prefs_path(root.path())), inode);
  }
}

// The counterpart to the zero interval: 100 is capped to 64 in memory only, and the user's file
// keeps its 100.
TEST(AppPreferencesLoad, CappedSnapshotIntervalIsNotWrittenBack) {
  testing::TempFolder root;
  const std::string file = R"({"delta": {"fullSnapshotEveryNVersions": 100}})";
  put(prefs_path(root.path()), file);
  // Taken before the load, so that a file replaced during the load is noticed.
  const ino_t inode = inode_of(prefs_path(root.path()));
  EXPECT_EQ(app_preferences_load(root.path()).delta.full_snapshot_every_n_versions, 64u);
  EXPECT_EQ(slurp(prefs_path(root.path())), file);
  EXPECT_EQ(inode_of(prefs_path(root.path())), inode);
}

// The text is trimmed and lower-cased, and one that begins with "en" counts as English. The other
// texts here give Korean, including the empty one and "e", which is too short to match.
TEST(UiLocale, NormalisesToKoreanOrEnglish) {
  const std::pair<const char*, const char*> cases[] = {
      {"EN", "en"}, {"  en-US  ", "en"}, {"english", "en"}, {"En_gb", "en"},
      {"e", "ko"},  {"fr", "ko"},        {"", "ko"},        {" ko ", "ko"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(normalize_ui_locale(text), want) << text;

  testing::TempFolder root;
  // With no file the locale comes from the default record; the lookup needs no prior save.
  EXPECT_EQ(current_ui_locale(root.path()), "ko");
  put(prefs_path(root.path()), R"({"uiLocale": "en-US"})");
  EXPECT_EQ(current_ui_locale(root.path()), "en");
}

// An update loads, edits and writes the whole record. Known settings that the callback leaves
// alone survive, and keys the record does not know are dropped at the top level and inside delta.
TEST(AppPreferencesUpdate, SavesTheChangeAndDropsUnknownKeys) {
  testing::TempFolder root;
  put(prefs_path(root.path()),
      R"({"launchAtLogin": true, "max_versions_per_file": 50, "laterSetting": [1, 2], "delta": {"laterDelta": "x"}})");
  ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences& p) {
                p.ui_locale = "en";
                return true;
              }).ok());
  // Begins as the record of absent keys, so launch_at_login has to be set to match the true in the
  // file.
  AppPreferences want;
  want.launch_at_login = true;
  // The file holds this under its alias, max_versions_per_file. The saved text has it under
  // maxVersionsPerFile, so an update also moves a setting to its main name.
  want.max_versions_per_file = 50;
  want.ui_locale = "en";
  EXPECT_EQ(slurp(prefs_path(root.path())), app_preferences_to_json(want));
}

// Returning false is a way to cancel and counts as success. The edit made before it is discarded,
// and no file with defaults is created either.
TEST(AppPreferencesUpdate, DeclinedChangeWritesNothing) {
  testing::TempFolder root;
  ASSERT_TRUE(app_preferences_update(root.path(), [](AppPreferences& p) {
                p.ui_locale = "en";
                return false;
              }).ok());
  EXPECT_FALSE(fs::exists(prefs_path(root.path())));
}

// Two threads update different fields of the same file. If loading, editing and saving were not
// one step with respect to other writers, one thread would save an old copy and wipe out the
// other's change.
TEST(AppPreferencesUpdate, ConcurrentWritersLoseNoChange) {
  testing::TempFolder root;
  constexpr int kPerThread = 100;
  // One thread counts and the other appends, so a lost update shows up in the final totals no
  // matter which side lost it. 100 ids stay well under the 1000 that are kept, so trimming cannot
  // distort the result.
  auto bump = [&](bool count) {
    for (int i = 0; i < kPerThread; ++i) {
      auto r = app_preferences_update(root.path(), [&](AppPreferences& p) {
        if (count) ++p.ai_summary.usage_count;
        else p.client_share.seen_response_ids.push_back("r" + std::to_string(i));
        return true;
      });
      // A failed assertion returns from this lambda only. That thread stops early, and the totals
      // after the joins then fail as well.
      ASSERT_TRUE(r.ok());
      // Readers in between see a complete record.
      (void)app_preferences_load(root.path());
    }
  };
  std::thread a(bump, true);
  std::thread b(bump, false);
  a.join();
  b.join();
  AppPreferences p = app_preferences_load(root.path());
  EXPECT_EQ(p.ai_summary.usage_count, static_cast<uint32_t>(kPerThread));
  ASSERT_EQ(p.client_share.seen_response_ids.size(), static_cast<size_t>(kPerThread));
  // The last id is "r99". Together with the size it shows that the appends of one thread arrived
  // in order and without loss.
  EXPECT_EQ(p.client_share.seen_response_ids.back(), "r" + std::to_string(kPerThread - 1));
  // A reader that met a half-written file would have moved it aside, so a single backup here would
  // mean that a save was visible before it was complete.
  EXPECT_TRUE(files_matching(root.path() / "Metadata", ".*\\.(corrupt|oversized)\\..*").empty());
}

// The test looks at the record after a write and a load, so it fixes the outcome and leaves open
// which of the two does the trimming.
TEST(AppPreferencesWrite, SeenResponseIdsKeepTheNewestAndAreCut) {
  testing::TempFolder root;
  AppPreferences p = app_preferences_default();
  for (int i = 0; i < 2500; ++i) p.client_share.seen_response_ids.push_back("resp-" + std::to_string(i));
  // 100 Hangul syllables are 300 bytes; the cut keeps whole characters.
  std::string korean;
  for (int i = 0; i < 100; ++i) korean += "한";
  // Replaces the newest id, "resp-2499". As the last entry it survives the limit on the number,
  // and so can be used to test the limit on the length.
  p.client_share.seen_response_ids.back() = korean;
  ASSERT_TRUE(app_preferences_json_write(root.path(), kAppPreferencesRel, p).ok());

  auto ids = app_preferences_load(root.path()).client_share.seen_response_ids;
  ASSERT_EQ(ids.size(), 1000u);
  // New ids are appended, so the oldest are at the front and go first: of 2500 entries the first
  // 1500 are dropped, and "resp-1500" leads the rest.
  EXPECT_EQ(ids.front(), "resp-1500");
  EXPECT_EQ(ids[998], "resp-2498");
  // Each syllable takes 3 bytes in UTF-8, so 255 bytes are 85 whole ones and the next would end at
  // 258. The cut falls between characters, which keeps the id valid UTF-8.
  EXPECT_EQ(ids.back(), korean.substr(0, 255));
}

// The writer applies the loader's size limit. A larger file would be saved without complaint and
// then moved aside at the next load, and the user would lose every setting.
TEST(AppPreferencesWrite, RecordTooLargeForTheLoaderIsRefused) {
  testing::TempFolder root;
  // A good file is stored first, because a refused write must leave the earlier contents in place.
  ASSERT_TRUE(app_preferences_json_write(root.path(), kAppPreferencesRel, app_preferences_default()).ok());

  // Texts that no load-time bound keeps under the file's guard.
  AppPreferences big = app_preferences_default();
  // 600000 characters already exceed the 524288 bytes allowed for the whole file.
  big.cloud_history.cloud_spillover_local_path = std::string(600000, 'p');
  AppPreferences bookmark = app_preferences_default();
  // The limit of eight bookmarks bounds their number and not their length, so a single entry can
  // be too large.
  bookmark.autorecover.folder_bookmarks = {std::string(600000, 'b')};
  for (const AppPreferences* p : {&big, &bookmark}) {
    auto r = app_preferences_json_write(root.path(), kAppPreferencesRel, *p);
    ASSERT_FALSE(r.ok());
    // The refusal is reported as bad input and not as a disk error, and the code text in the next
    // check must agree with the kind.
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(io_error_code(r.error()), "invalid_input");
    EXPECT_EQ(slurp(prefs_path(root.path())), kDefaultRecordText);
  }
  // The update path must pass the refusal on to its caller. 530000 characters are over the limit
  // by themselves, whatever else the record holds.
  auto r = app_preferences_update(root.path(), [](AppPreferences& p) {
    p.live_guard.staging_root = std::string(530000, 's');
    return true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(io_error_code(r.error()), "invalid_input");
  EXPECT_EQ(slurp(prefs_path(root.path())), kDefaultRecordText);
  // No temporary file or backup may remain after a refusal. The pattern asks for a dot after
  // "json", so app_preferences.json itself does not match.
  EXPECT_TRUE(files_matching(root.path() / "Metadata", "app_preferences\\.(tmp|json\\.).*").empty());
}

// An absent key and an explicit null mean the same in an override, and both are written as null.
// The output has all six keys in either case.
TEST(DeltaDriveOverrideJson, EmptyAndAllNullReadAlikeAndWriteSixNulls) {
  auto empty = kit::read_json_text<DeltaDriveOverride>("{}");
  auto nulls = kit::read_json_text<DeltaDriveOverride>(
      R"({"remoteUploadEnabled": null, "localHistoryEnabled": null, "minFileBytes": null,
          "extensionAllowlist": null, "fullSnapshotEveryNVersions": null, "chunkingMode": null})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_EQ(*empty, *nulls);
  EXPECT_EQ(*empty, DeltaDriveOverride{});
  const char* pretty = R"({
  "remoteUploadEnabled": null,
  "localHistoryEnabled": null,
  "minFileBytes": null,
  "extensionAllowlist": null,
  "fullSnapshotEveryNVersions": null,
  "chunkingMode": null
})";
  const char* compact =
      R"({"remoteUploadEnabled":null,"localHistoryEnabled":null,"minFileBytes":null,"extensionAllowlist":null,"fullSnapshotEveryNVersions":null,"chunkingMode":null})";
  // Both objects go through both writers, so the two forms of input must also be alike in their
  // text.
  for (const auto* o : {&*empty, &*nulls}) {
    EXPECT_EQ(delta_drive_override_to_json(*o), pretty);
    EXPECT_EQ(delta_drive_override_to_json_compact(*o), compact);
  }

  // False and an empty list are set values and must not collapse into null. The keys are given out
  // of order and come back in the record's order, and 5000000000 shows that the byte count holds
  // more than 32 bits.
  auto set = kit::read_json_text<DeltaDriveOverride>(
      R"({"localHistoryEnabled": false, "extensionAllowlist": [], "minFileBytes": 5000000000})");
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(delta_drive_override_to_json_compact(*set),
            R"({"remoteUploadEnabled":null,"localHistoryEnabled":false,"minFileBytes":5000000000,"extensionAllowlist":[],"fullSnapshotEveryNVersions":null,"chunkingMode":null})");
}

// The compact text has the same keys in the same order as the adaptiveSnapshot section of
// kDefaultRecordText, so a change to that section has to be made in both places.
TEST(AdaptiveSnapshotJson, CompactFormKeepsTheFileOrder) {
  EXPECT_EQ(adaptive_snapshot_preferences_to_json_compact(AdaptiveSnapshotPreferences{}),
            R"({"enabled":true,"preset":"balanced","minIntervalMsLocal":0,"minIntervalMsWebdav":0,"minSizeChangePercent":0,"duplicateFingerprintWindowMs":0,"tieredGcEnabled":true,"tier1WindowMs":0,"tier1MaxVersions":0,"tier2WindowMs":0,"tier2MaxVersions":0})");
}

}  // namespace
}  // namespace kelvo
