// The tray snapshot over a real data root: drives added and versions recorded through
// the real commands, a save conflict noted by the watcher's function, the language of
// the preferences; and the refresh requests that those changes make.
#include "desktop_shell/tray_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "desktop_shell/weekly_digest.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "support/commands_fixture.h"
#include "support/test_files.h"
#include "watch/save_conflicts.h"

namespace kelvo::desktop_shell {
namespace {

// The state's services get a conflict slot and a refresh callback that only counts, so a test sees
// refresh requests as a plain number. The week's figures and the orphan answer are remembered
// outside this object and would outlive its data root, so both are forgotten before and after each
// test.
class TraySnapshotTest : public testing::CommandsTest {
 protected:
  TraySnapshotTest() {
    watch::install_pending_save_conflict_slot(*env_.state->services);
    // The callback holds this fixture's address and is set in the constructor body, when the
    // counter below already exists.
    env_.state->services->tray_refresh = [this] { ++refresh_requests_; };
    weekly_digest_cache_clear();
    tray_autorecover_orphans_memo_clear();
  }
  ~TraySnapshotTest() override {
    weekly_digest_cache_clear();
    tray_autorecover_orphans_memo_clear();
  }

  // Goes through the add_drive command and returns the id from its reply. An empty folder leaves
  // localMountPath out, which makes a drive that has nothing to reveal.
  std::string add_drive(const std::string& name, const std::string& type, const std::filesystem::path& folder) {
    nlohmann::json drive = {{"name", name}, {"type", type}};
    if (!folder.empty()) {
      std::filesystem::create_directories(folder);
      drive["localMountPath"] = folder.string();
    }
    if (type == "webdav") drive["serverUrl"] = "https://dav.example.com/files";
    return ok("add_drive", {{"newDrive", drive}})["id"];
  }

  std::atomic<int> refresh_requests_{0};
  testing::TempFolder work_;
};

TEST_F(TraySnapshotTest, AnEmptyDataRootGivesABareSnapshot) {
  const TrayMenuSnapshot snapshot = tray_menu_snapshot(*env_.state);
  // Bare but for what it lacks: no folder is protected.
  TrayMenuSnapshot bare;
  // The other fields keep their defaults, so the comparison also fails if an empty root yields a
  // recent file, a conflict or a protected count.
  bare.concerns = {{"no_folders", "", ""}};
  EXPECT_EQ(snapshot, bare);
}

TEST_F(TraySnapshotTest, TheSnapshotCollectsRecentFilesFoldersConflictAndLanguage) {
  const std::string local = add_drive("Work", "local", work_.path() / "work");
  add_drive("Remote", "webdav", {});
  EXPECT_EQ(refresh_requests_.load(), 2) << "each added drive asks for a refresh";
  std::vector<std::string> ids;
  // Files are recorded in ascending order, so file5 is the newest and ids.back() is its version:
  // the tests of the front entry below rest on this.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "art/file" + std::to_string(i) + ".psd";
    testing::put(work_.path() / "work" / name, "content " + std::to_string(i));
    ids.push_back(ok("history_create_user_checkpoint", {{"driveId", local}, {"fileName", name}})["id"]);
  }
  // The "v" given last here comes back as the third field of the target compared below.
  watch::tray_note_save_conflict(*env_.state->services, local, "art/file1.psd", std::nullopt, std::string_view("v"));
  // Two drives and one conflict make 3, so the six checkpoints in between added nothing to the
  // count.
  EXPECT_EQ(refresh_requests_.load(), 3) << "a noted conflict asks for a refresh";
  const TrayMenuSnapshot korean = tray_menu_snapshot(*env_.state);
  EXPECT_FALSE(korean.english);
  ASSERT_FALSE(korean.recent_labels.empty());
  // No language has been stored yet, so this is the default. The label shows the bare file name,
  // while the target keeps the path with its folder.
  EXPECT_EQ(korean.recent_labels.front(), "file5.psd · 수동 백업");
  ok("set_ui_locale", {{"locale", "en"}});

  const TrayMenuSnapshot snapshot = tray_menu_snapshot(*env_.state);
  EXPECT_TRUE(snapshot.english);
  // Stops the test here on a wrong size, because front() on an empty list would be undefined.
  ASSERT_EQ(snapshot.recent_targets.size(), kTrayRecentLimit);
  EXPECT_EQ(snapshot.recent_targets.front().file_name, "art/file5.psd");
  EXPECT_EQ(snapshot.recent_targets.front().event_id, ids.back());
  EXPECT_EQ(snapshot.recent_labels.front(), "file5.psd · Manual backup");
  EXPECT_EQ(snapshot.restore_target, snapshot.recent_targets.front());
  ASSERT_EQ(snapshot.reveal_drives.size(), 1u) << "only local drives with a folder";
  EXPECT_EQ(snapshot.reveal_drives[0].id, local);
  EXPECT_EQ(snapshot.pending_save_conflict, (TrayFileTarget{local, "art/file1.psd", "v", std::nullopt}));
  // The list of recent files is capped, but the counters are not: they cover all six files.
  EXPECT_EQ(snapshot.protected_file_count, 6u);
  EXPECT_EQ(snapshot.week_versions_added, 6u);
  EXPECT_EQ(snapshot.week_protected_files, 6u);

  ok("remove_drive", {{"id", local}});
  // The step from 3 to 4 belongs to the removal alone: neither the language change nor the
  // snapshots taken in between raised the count.
  EXPECT_EQ(refresh_requests_.load(), 4) << "a removed drive asks for a refresh";
  EXPECT_TRUE(tray_menu_snapshot(*env_.state).reveal_drives.empty());
}

// The menu is refreshed after every capture batch and every thumbnail: a refresh soon
// after another reads no history document again, however many there are (the
// AutoRecover-orphan answer and the week's figures are used again for 45 s), and the
// answer kept is read again once it is forgotten.
TEST_F(TraySnapshotTest, ARefreshSoonAfterAnotherReadsNoHistoryDocumentAgain) {
  const std::string local = add_drive("Work", "local", work_.path() / "work");
  // Far more documents than the recent list holds (six files fill it in the test above), so a full
  // scan cannot pass for a read of the listed files.
  constexpr int kFiles = 30;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "notes/file" + std::to_string(i) + ".txt";
    testing::put(work_.path() / "work" / name, "content " + std::to_string(i));
    ok("history_create_user_checkpoint", {{"driveId", local}, {"fileName", name}});
  }
  // Only differences of this counter are used, so the parses made while the 30 checkpoints were
  // recorded drop out.
  const uint64_t before = history::local_history_parses_on_this_thread();
  const TrayMenuSnapshot first = tray_menu_snapshot(*env_.state);
  const uint64_t after_first = history::local_history_parses_on_this_thread();
  EXPECT_GE(after_first - before, uint64_t{kFiles}) << "the first refresh reads every document";
  EXPECT_FALSE(first.autorecover_orphans);
  EXPECT_FALSE(first.autorecover_answer_reused);

  // One version becomes an AutoRecover copy told by name alone.
  {
    // The document is changed on disk behind the snapshot's back. The enclosing block closes the
    // history before the next snapshot reads.
    auto history = history::FileHistory::open_for_write(*env_.state, local, history::FileKey::of("notes/file3.txt"));
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->doc().versions.empty());
    history->edit().versions[0].reason = "adobe_autorecover_orphan";
    ASSERT_TRUE(history->commit(history::load_history_storage_pools_config(env_.state->root)).ok());
  }
  const uint64_t before_second = history::local_history_parses_on_this_thread();
  const TrayMenuSnapshot second = tray_menu_snapshot(*env_.state);
  EXPECT_LE(history::local_history_parses_on_this_thread() - before_second, uint64_t{kTrayRecentLimit})
      << "at most the listed recent files' documents";
  // The disk already holds an orphan by now, so false can only come from the remembered answer.
  EXPECT_FALSE(second.autorecover_orphans) << "the answer of the first refresh, used again";
  EXPECT_TRUE(second.autorecover_answer_reused) << "so the tray refreshes again once it expires";

  // With the memo gone the next snapshot has to look at the documents, finds the changed reason
  // and answers true.
  tray_autorecover_orphans_memo_clear();
  EXPECT_TRUE(tray_menu_snapshot(*env_.state).autorecover_orphans);
}

}  // namespace
}  // namespace kelvo::desktop_shell
