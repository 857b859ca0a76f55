// Where the history lives: the status command in each state, the availability events
// on transitions (through the monitor's passes on a counting clock), and clearing.
#include <fstream>

#include <gtest/gtest.h>

#include "history/location/history_folder_monitor.h"
#include "history/location/history_location_fixture.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

using HistoryFolderStatusCommand = HistoryLocationTest;

TEST_F(HistoryFolderStatusCommand, ReportsEachStateOfTheLocation) {
  TempFolder elsewhere;
  fs::path custom = elsewhere.path() / "MyHistory";
  fs::create_directories(custom);
  put(elsewhere.path() / "plain-file", "x");
  fs::path cloud_folder = elsewhere.path() / "cloud-mount";
  fs::create_directories(cloud_folder);
  // Expected in two situations: when no custom location is set, and as the fallback when one is
  // set but cannot be used. `custom_active` tells them apart.
  const std::string default_root = (data_root() / "History").string();

  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string actual_path;
    bool custom_active;
    // The location that was set, whether or not it can be used, so it may differ from
    // `actual_path`: for the missing folder it names "gone" while the actual path is the default.
    // A nullptr here is compared as JSON null.
    nlohmann::json pending;
    std::string kind;
    bool has_cloud_drive;
    // Not the same as `available`: in the last case the drive is registered and this is true, but
    // its folder does not exist, so the location is unavailable.
    bool mount_ready;
    bool available;
  };
  // The lambdas hold `custom`, `cloud_folder` and `elsewhere` by reference, so the table must be
  // run while these locals are alive.
  const std::vector<Case> cases = {
      {"no setting", [] {}, default_root, false, nullptr, "appDefault", false, false, true},
      {"existing custom folder, blanks around it",
       [&] { save_location("customPath", "  " + custom.string() + " \t"); }, custom.string(), true, custom.string(),
       "customLocal", false, false, true},
      {"custom folder that does not exist",
       [&] { save_location("customPath", (elsewhere.path() / "gone").string()); }, default_root, true,
       (elsewhere.path() / "gone").string(), "customLocal", false, false, false},
      {"custom path naming a file", [&] { save_location(std::nullopt, (elsewhere.path() / "plain-file").string()); },
       default_root, true, (elsewhere.path() / "plain-file").string(), "customLocal", false, false, false},
      {"kind differing in case is a local kind", [&] { save_location("CloudHistoryWebdav", custom.string()); },
       custom.string(), true, custom.string(), "customLocal", false, false, true},
      {"blank path", [&] { save_location("customPath", "   "); }, default_root, false, nullptr, "appDefault", false,
       false, true},
      {"cloud history without its drive", [&] { save_location("cloudHistoryWebdav", ""); }, default_root, true,
       nullptr, "cloudHistoryWebdav", false, false, false},
      {"cloud history with a mounted drive",
       [&] {
         // The setting and the drive are stored apart, and a cloud location needs both; the case
         // before this one saves the setting alone and is unavailable.
         save_location("cloudHistoryWebdav", "");
         register_cloud_drive(cloud_folder.string());
       },
       cloud_folder.string(), true, "Team cloud (WebDAV 버전 기록)", "cloudHistoryWebdav", true, true, true},
      {"cloud history whose drive folder is not mounted",
       [&] {
         save_location("cloudHistoryWebdav", "");
         register_cloud_drive((elsewhere.path() / "unmounted").string());
       },
       default_root, true, "Team cloud (WebDAV 버전 기록)", "cloudHistoryWebdav", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one data root, so both files go first or a drive registered by one case
    // would show in the next. Removing a file that is not there does not throw.
    fs::remove(data_root() / "Metadata/history_folder.json");
    fs::remove(data_root() / "drives.json");
    c.arrange();
    nlohmann::json status = ok("get_history_folder_status", nlohmann::json::object());
    EXPECT_EQ(status["actualPath"], c.actual_path);
    EXPECT_EQ(status["isCustomActive"], c.custom_active);
    EXPECT_EQ(status["pendingPath"], c.pending);
    EXPECT_EQ(status["storageKind"], c.kind);
    EXPECT_EQ(status["hasCloudHistoryDrive"], c.has_cloud_drive);
    EXPECT_EQ(status["cloudHistoryMountReady"], c.mount_ready);
    EXPECT_EQ(status["available"], c.available);
    // The plain path command must agree with the status, also where the path is the fallback.
    EXPECT_EQ(ok("get_history_folder", nlohmann::json::object()), c.actual_path);
    // Removed at the top of the round, the drive file must be there again by now, also in the
    // cases that register no drive.
    EXPECT_TRUE(fs::exists(data_root() / "drives.json"));
  }
}

TEST_F(HistoryFolderStatusCommand, MonitorSendsOneEventPerTransitionAndPollsFastAfterALoss) {
  TempFolder volume;
  fs::path folder = volume.path() / "History";
  fs::create_directories(folder);
  save_location("customPath", folder.string());
  // The monitor uses the fixture's services, so its sleeps are counted by `clock_` and its events
  // collected by `events_`; the test makes the passes itself.
  history::HistoryFolderMonitor monitor(data_root(), env_.state->services);

  monitor.pass();  // the folder is there
  EXPECT_EQ(history_root(data_root()), folder);
  // Renaming the folder away stands for a volume unplugged: the setting stays saved while its path
  // leads nowhere.
  fs::rename(folder, volume.path() / "History.away");  // the volume goes
  // Four passes see the same loss but just one event may be sent, so the monitor has to compare
  // with the state before and not report the state itself.
  for (int i = 0; i < 4; ++i) monitor.pass();
  // While the custom folder is gone the root falls back to the default, and it returns to the
  // custom folder below without the setting being saved again.
  EXPECT_EQ(history_root(data_root()), data_root() / "History");
  fs::rename(volume.path() / "History.away", folder);  // and comes back
  for (int i = 0; i < 3; ++i) monitor.pass();
  EXPECT_EQ(history_root(data_root()), folder);

  auto lost = events_->named("history-folder:unavailable");
  auto restored = events_->named("history-folder:restored");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(restored.size(), 1u);
  // The event carries the folder that was set and not the default root in use meanwhile.
  EXPECT_EQ(nlohmann::json::parse(lost[0].second), nlohmann::json({{"configuredPath", folder.string()}}));
  EXPECT_EQ(nlohmann::json::parse(restored[0].second), nlohmann::json({{"configuredPath", folder.string()}}));
  // 30 s while available; after the loss, fast 5 s polls until it is back, then 30 s.
  const std::vector<long long> expected = {30000, 30000, 5000, 5000, 5000, 5000, 30000, 30000};
  // One sleep for each of the 1 + 4 + 3 passes. A pass sleeps before it looks, so a change shows
  // in the next sleep: the second pass still waits 30 s and finds the loss, and the sixth still
  // waits 5 s and finds the folder back.
  EXPECT_EQ(clock_->sleeps(), expected);
}

TEST_F(HistoryFolderStatusCommand, FastPollsEndAfterSixPasses) {
  TempFolder volume;
  fs::path folder = volume.path() / "History";
  fs::create_directories(folder);
  save_location("customPath", folder.string());
  history::HistoryFolderMonitor monitor(data_root(), env_.state->services);
  monitor.pass();
  // This removes just an empty folder and throws otherwise, so the test also relies on the first
  // pass having written nothing into it.
  fs::remove(folder);
  for (int i = 0; i < 9; ++i) monitor.pass();
  // Ten passes: the first finds the folder, the second waits 30 s and finds the loss, the next six
  // wait 5 s, and the last two are back at 30 s though the folder is still gone. A lasting loss
  // thus does not keep the fast polls going.
  const std::vector<long long> expected = {30000, 30000, 5000, 5000, 5000, 5000, 5000, 5000, 30000, 30000};
  EXPECT_EQ(clock_->sleeps(), expected);
  EXPECT_EQ(events_->named("history-folder:unavailable").size(), 1u);
  EXPECT_TRUE(events_->named("history-folder:restored").empty());
}

TEST_F(HistoryFolderStatusCommand, CloudLocationGainingItsDriveIsRestoredOnce) {
  save_location("cloudHistoryWebdav", "");
  // No monitor runs here: asking for the status is enough to notice a change and send its event.
  // Asking twice, both before and after the drive comes, shows that an unchanged state sends
  // nothing more.
  ok("get_history_folder_status", nlohmann::json::object());
  ok("get_history_folder_status", nlohmann::json::object());
  TempFolder mount;
  register_cloud_drive(mount.path().string());
  ok("get_history_folder_status", nlohmann::json::object());
  ok("get_history_folder_status", nlohmann::json::object());
  auto lost = events_->named("history-folder:unavailable");
  auto restored = events_->named("history-folder:restored");
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(restored.size(), 1u);
  // The cloud setting was saved with an empty path, so the event holds this fixed text, and not
  // the folder the drive is mounted at.
  EXPECT_EQ(nlohmann::json::parse(restored[0].second)["configuredPath"], "(cloud history webdav: )");
}

TEST_F(HistoryFolderStatusCommand, ClearingReturnsToTheDefaultAndTheNextRefreshSendsNothing) {
  save_location("customPath", (data_root() / "missing").string());
  // The missing folder must first be seen as lost, so that there is an unavailable state for the
  // clearing to leave.
  ok("get_history_folder_status", nlohmann::json::object());
  EXPECT_EQ(ok("clear_history_folder", nlohmann::json::object()), nullptr);
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_folder.json"));
  EXPECT_EQ(events_->named("history-folder:location-changed").size(), 1u);
  // Clearing removes the saved setting but leaves the availability as it was; it changes with the
  // next status command, checked below.
  EXPECT_TRUE(std::holds_alternative<history::HistoryFolderUnavailable>(history::history_folder_availability()));
  nlohmann::json status = ok("get_history_folder_status", nlohmann::json::object());
  EXPECT_EQ(status["storageKind"], "appDefault");
  EXPECT_TRUE(std::holds_alternative<history::HistoryFolderNotConfigured>(history::history_folder_availability()));
  // Still the one event from before the clearing. Going from unavailable to not configured is no
  // restore either: the lost folder did not come back.
  EXPECT_EQ(events_->named("history-folder:unavailable").size(), 1u);
  EXPECT_TRUE(events_->named("history-folder:restored").empty());
  // Clearing with nothing saved is no failure.
  EXPECT_EQ(ok("clear_history_folder", nlohmann::json::object()), nullptr);
}

TEST_F(HistoryFolderStatusCommand, CloudHistoryNeedsItsDrive) {
  EXPECT_EQ(rejected("set_history_storage_cloud_history", nlohmann::json::object()), "no_cloud_history_drive");
  // The refusal must come before anything is saved, or the history would be set to a cloud
  // location it cannot use.
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_folder.json"));
  TempFolder mount;
  register_cloud_drive(mount.path().string());
  EXPECT_EQ(ok("set_history_storage_cloud_history", nlohmann::json::object()), nullptr);
  EXPECT_EQ(history_root(data_root()), mount.path());
  // Counts both calls: the refused one sent no event and the accepted one sent this.
  EXPECT_EQ(events_->named("history-folder:location-changed").size(), 1u);
}

TEST_F(HistoryFolderStatusCommand, SavedSettingIsReplacedWholeAndRefusesOverLongBookmarks) {
  // One byte over the limit. Dropping that byte below gives the longest bookmark accepted, so the
  // two saves test both sides of the limit.
  std::string bookmark(history::kHistoryFolderBookmarkMaxBytes + 1, 'b');
  auto refused = history::save_history_folder_config(data_root(), {"customPath", "/somewhere", bookmark});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid_input");
  // The length is checked before the write, so a refused save leaves no file at all.
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_folder.json"));
  bookmark.pop_back();
  ASSERT_TRUE(history::save_history_folder_config(data_root(), {"customPath", "/somewhere", bookmark}).ok());
  auto loaded = history::load_history_folder_config(data_root());
  ASSERT_TRUE(loaded.has_value());
  // The longest bookmark must come back whole, neither cut on saving nor refused on loading.
  EXPECT_EQ(loaded->bookmark, bookmark);
  // No temporary file is left beside it.
  size_t entries = 0;
  // Adds 1 for an entry with another name than "Projects" and 0 for that one, so the setting file
  // alone gives the 1 expected.
  for (const auto& e : fs::directory_iterator(data_root() / "Metadata")) entries += e.path().filename() != "Projects";
  EXPECT_EQ(entries, 1u);
}

TEST_F(HistoryFolderStatusCommand, OversizedSettingIsMovedAsideNotDeleted) {
  fs::create_directories(data_root() / "Metadata");
  // 1024 * 1024 + 1 bytes, one more than 1 MiB.
  put(data_root() / "Metadata/history_folder.json", std::string(1048577, ' '));
  // Loading is what moves the file: the caller gets no setting, as if none were saved, and the
  // content stays on disk under another name.
  EXPECT_FALSE(history::load_history_folder_config(data_root()).has_value());
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_folder.json"));
  bool kept = false;
  for (const auto& e : fs::directory_iterator(data_root() / "Metadata")) {
    // Just the start of the new name is checked, as what follows the last dot is not fixed by this
    // test.
    kept |= e.path().filename().string().starts_with("history_folder.json.oversized.");
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace kelvo::testing
