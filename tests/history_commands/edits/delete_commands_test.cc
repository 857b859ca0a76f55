// Deleting a version and a file's whole history through the real dispatcher, on
// versions made by real captures: the protection rule, force, the stored files, the
// index, the archive and the cloud deletions.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_writers.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history_commands/edits/file_history_delete.h"
#include "history_commands/history_edits_fixture.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::HistoryEditsTest;

// Deletes versions and whole histories, then looks for what is left in the places a version leaves
// traces: the stored document, the snapshot files, the recent list, the archive rows and the
// activity log. A test captures versions, shapes them through a metadata command or a direct edit
// of the document, sends the delete command and compares the reply or refusal code. Paths and
// counts that the deletion wipes out have to be read before it. One test calls the deletion core
// directly, to read the per-thread parse counter tightly around it.
class DeleteCommandsTest : public HistoryEditsTest {
 protected:
  fs::path snapshot_of(const std::string& file, const std::string& id) {
    const auto v = version_in(history_of(file), id);
    EXPECT_TRUE(v.has_value());
    // The stored path is relative to the data root. A missing version is recorded as a failure and
    // gives an empty path, so callers ask for the path while the document still lists the version.
    return v ? root_.path() / v->snapshot_rel : fs::path();
  }
  size_t archived_versions(const std::string& file) {
    auto session = archive::open_archive_session(state());
    EXPECT_TRUE(session.ok());
    auto file_id = archive::timeline_archive_file_id(session->conn, testing::kEditsDrive, file);
    EXPECT_TRUE(file_id.ok());
    // The lookup can succeed and still find no row for the file; that counts as zero versions,
    // which is what the tests expect after a whole history is deleted.
    if (!file_id.ok() || !*file_id) return 0;
    auto ids = archive::timeline_archive_file_version_ids(session->conn, **file_id);
    return ids.ok() ? ids->size() : 0;
  }
  size_t recent_items_of(const std::string& file) {
    auto index = history::history_index_load(root_.path());
    EXPECT_TRUE(index.ok());
    size_t n = 0;
    // Adds 1 for each match. Only the file name is compared, which is enough because these tests
    // record on a single drive.
    for (const auto& item : index->recent) n += item.file_name == file;
    return n;
  }
};

// Each case gets a file with one version. A protected one is refused without force and then
// deleted with it; the plain backup, whose code is null, is deleted without force.
TEST_F(DeleteCommandsTest, AProtectedVersionIsRefusedWithItsCodeUnlessForced) {
  struct Case {
    const char* name;
    const char* reason;
    nlohmann::json meta;  // set before the deletion; null for none
    const char* code;     // without force; null: deleted
  };
  // The pin is judged before the other protections: a pinned version with a note still answers
  // with the pin's code. The milestone case sends pinned as false so that the milestone alone
  // causes the refusal. The two save cases have no metadata, so their capture reason is what
  // protects them.
  const std::vector<Case> cases = {
      {"pinned", "manual_backup", {{"pinned", true}}, "version_delete_pinned"},
      {"pinned with a note", "manual_backup", {{"pinned", true}, {"note", "keep"}}, "version_delete_pinned"},
      {"milestone", "manual_backup", {{"isMilestone", true}, {"pinned", false}}, "version_delete_protected_reason"},
      {"note", "manual_backup", {{"note", "client copy"}}, "version_delete_protected_reason"},
      {"tag", "manual_backup", {{"tags", {"final"}}}, "version_delete_protected_reason"},
      {"conflict save", "conflict_saved", nullptr, "version_delete_protected_reason"},
      {"network error save", "network_error_saved", nullptr, "version_delete_protected_reason"},
      {"plain backup", "manual_backup", nullptr, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "case" + std::to_string(n++) + ".txt";
    const std::string id = capture(file, std::string("content of ") + c.name, c.reason);
    if (!c.meta.is_null()) {
      nlohmann::json call = args({{"fileName", file}, {"versionId", id}});
      call.update(c.meta);
      ok("history_update_version_meta", call);
    }
    // Three ways of not forcing have to act alike: the argument left out, null, and false.
    for (const nlohmann::json& no_force : {nlohmann::json::object(), nlohmann::json({{"force", nullptr}}),
                                           nlohmann::json({{"force", false}})}) {
      // The plain backup has nothing to refuse it, so the first unforced call would already delete
      // the version needed below.
      if (!c.code) break;
      nlohmann::json call = args({{"fileName", file}, {"versionId", id}});
      call.update(no_force);
      EXPECT_EQ(rejected("history_delete_version", call), c.code) << call.dump();
    }
    if (c.code) {
      ASSERT_TRUE(version_in(history_of(file), id).has_value()) << "a refusal deletes nothing";
    }
    nlohmann::json forced = args({{"fileName", file}, {"versionId", id}});
    // Force is added just where the case was refused, so the plain backup shows a deletion that
    // needs none.
    if (c.code) forced["force"] = true;
    EXPECT_EQ(call("history_delete_version", forced).json, "null");
    EXPECT_FALSE(version_in(history_of(file), id).has_value());
    auto metas = activity_of("history.version_delete");
    ASSERT_FALSE(metas.empty());
    // The newest entry comes first, so index 0 belongs to this case. Force is logged as a plain
    // boolean: the plain backup's call leaves the argument out and still logs false.
    EXPECT_EQ(metas[0], nlohmann::json({{"driveId", testing::kEditsDrive},
                                        {"fileName", file},
                                        {"versionId", id},
                                        {"force", c.code != nullptr}}));
  }
}

TEST_F(DeleteCommandsTest, AnUnknownVersionIsNotFoundAndBadIdsAreInvalidInput) {
  capture("known.txt", "x");
  EXPECT_EQ(rejected("history_delete_version", args({{"fileName", "known.txt"}, {"versionId", "ev_nope"}})),
            "version_not_found");
  // An id in the path form is turned down as input, while the unknown id above is accepted as an
  // id and then not found.
  EXPECT_EQ(rejected("history_delete_version", args({{"fileName", "known.txt"}, {"versionId", "path:/x"}})),
            "invalid_input");
  EXPECT_TRUE(activity_of("history.version_delete").empty());
}

TEST_F(DeleteCommandsTest, AFileHistoryWithAProtectedVersionIsRefusedWhole) {
  const std::string plain = capture("art.psd", "draft one");
  const std::string kept = capture("art.psd", "draft two");
  ok("history_update_version_meta", args({{"fileName", "art.psd"}, {"versionId", kept}, {"note", "sent"}}));
  EXPECT_EQ(rejected("history_delete_file_history", args({{"fileName", "art.psd"}})),
            "file_history_delete_protected");
  EXPECT_EQ(history_of("art.psd").versions.size(), 2u);
  // The unprotected draft's file is still there, so the protection of one version is judged before
  // any other version is removed.
  EXPECT_TRUE(fs::exists(snapshot_of("art.psd", plain)));
  EXPECT_TRUE(activity_of("history.file_history_delete").empty());
}

TEST_F(DeleteCommandsTest, AForcedFileHistoryDeletionRemovesFilesIndexAndArchiveRowsAndCountsCloudDeletions) {
  auto cloud = std::make_shared<testing::RecordingCloudEdits>();
  // The two failures are treated differently: a cloud version that is already missing counts as
  // deleted, a lost connection does not.
  cloud->delete_errors = {{"cv-gone", "version_not_found"}, {"cv-broken", "connection_failed"}};
  state().services->provide<history::CloudVersionEdits>(cloud);
  std::vector<std::string> ids;
  for (const char* content : {"one", "two", "three", "four"}) ids.push_back(capture("cut.mov", content));
  const std::string other = capture("other.mov", "elsewhere");
  // One pinned version is enough to make the whole deletion need force.
  ok("history_update_version_meta", args({{"fileName", "cut.mov"}, {"versionId", ids[3]}, {"pinned", true}}));
  // Lines up with `ids` by position. The padded first id has to reach the cloud trimmed, and the
  // third version is given no cloud id.
  const std::vector<std::string> cloud_ids = {" cv-broken ", "cv-gone", "", "cv-ok"};
  edit_history("cut.mov", [&](history::LocalHistory& doc) {
    for (auto& v : doc.versions) {
      // Matches by id, so the order in which the document keeps its versions doesn't matter.
      for (size_t i = 0; i < ids.size(); ++i) {
        if (v.id == ids[i] && !cloud_ids[i].empty()) v.cloud_version_id = cloud_ids[i];
      }
    }
  });
  // Collected now because the document that holds these paths is about to go.
  std::vector<fs::path> snapshots;
  for (const auto& id : ids) snapshots.push_back(snapshot_of("cut.mov", id));
  // Shows that there are archive rows and recent items to begin with, so the zeros after the
  // deletion mean removal.
  ASSERT_EQ(archived_versions("cut.mov"), 4u);
  ASSERT_GT(recent_items_of("cut.mov"), 0u);

  ::testing::internal::CaptureStderr();
  auto count = ok("history_delete_file_history", args({{"fileName", "cut.mov"}, {"force", true}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The reply counts the local versions, all four of them, although one cloud deletion failed.
  EXPECT_EQ(count, 4);
  for (const auto& snapshot : snapshots) EXPECT_FALSE(fs::exists(snapshot)) << snapshot;
  EXPECT_FALSE(history::local_history_load(root_.path(), testing::kEditsDrive, "cut.mov").ok());
  EXPECT_EQ(archived_versions("cut.mov"), 0u);
  EXPECT_EQ(recent_items_of("cut.mov"), 0u);
  EXPECT_TRUE(version_in(history_of("other.mov"), other).has_value()) << "another file keeps its history";
  EXPECT_TRUE(fs::exists(snapshot_of("other.mov", other)));

  std::vector<std::string> tried = cloud->deleted;
  // Sorted so that the test doesn't depend on the order in which the cloud ids are tried.
  std::sort(tried.begin(), tried.end());
  EXPECT_EQ(tried, (std::vector<std::string>{"cv-broken", "cv-gone", "cv-ok"})) << "trimmed, blank ones left out";
  // A failed cloud deletion is written to stderr under the command's name and doesn't fail the
  // command.
  EXPECT_NE(err.find("history_delete_file_history: cloud version delete failed: connection_failed\n"),
            std::string::npos)
      << err;
  auto metas = activity_of("history.file_history_delete");
  ASSERT_EQ(metas.size(), 1u);
  // Of four versions three have a cloud id, and two of those count as deleted: cv-ok, and cv-gone,
  // which was missing already. cv-broken is left out.
  EXPECT_EQ(metas[0], nlohmann::json({{"driveId", testing::kEditsDrive},
                                      {"fileName", "cut.mov"},
                                      {"force", true},
                                      {"versionCount", 4},
                                      {"cloudVersionCount", 3},
                                      {"cloudDeletedCount", 2}}));
  EXPECT_EQ(rejected("history_delete_file_history", args({{"fileName", "cut.mov"}})), "path_not_found")
      << "nothing is left to delete";
}

TEST_F(DeleteCommandsTest, WithTheCloudHistoryOffOnlyTheFirstCloudDeletionIsTried) {
  struct Case {
    bool client_installed;
    size_t tried;
  };
  int n = 0;
  // The case without a client has to come first: a client, once provided, stays in the services
  // for the next round.
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    const std::string file = "off" + std::to_string(n++) + ".txt";
    auto cloud = std::make_shared<testing::RecordingCloudEdits>();
    // Both ids would answer that the cloud history is off, so a single recorded try shows that the
    // first such answer ends the attempts.
    cloud->delete_errors = {{"cv-a", "cloud_history_disabled"}, {"cv-b", "cloud_history_disabled"}};
    if (c.client_installed) state().services->provide<history::CloudVersionEdits>(cloud);
    const std::string a = capture(file, "a");
    const std::string b = capture(file, "b");
    edit_history(file, [&](history::LocalHistory& doc) {
      for (auto& v : doc.versions) v.cloud_version_id = std::string(v.id == a ? "cv-a" : "cv-b");
    });
    // No force is needed: a cloud id by itself doesn't protect a version. Both local versions go
    // even though no cloud version does.
    EXPECT_EQ(ok("history_delete_file_history", args({{"fileName", file}})), 2);
    EXPECT_EQ(cloud->deleted.size(), c.tried);
    auto metas = activity_of("history.file_history_delete");
    ASSERT_FALSE(metas.empty());
    EXPECT_EQ(metas[0]["cloudVersionCount"], 2);
    EXPECT_EQ(metas[0]["cloudDeletedCount"], 0);
    EXPECT_EQ(metas[0]["force"], false);
    (void)b;
  }
}

TEST_F(DeleteCommandsTest, AHistoryWithoutVersionsIsVersionNotFound) {
  const std::string id = capture("empty.txt", "x");
  // Leaves a document with an empty version list. That answers differently from a history that
  // isn't there at all, which gives path_not_found.
  edit_history("empty.txt", [](history::LocalHistory& doc) { doc.versions.clear(); });
  EXPECT_EQ(rejected("history_delete_file_history", args({{"fileName", "empty.txt"}})), "version_not_found");
  (void)id;
}

TEST_F(DeleteCommandsTest, TheLiveGuardSlotIsClearedWhateverForceSays) {
  const std::string id = capture("live.psd", "saved");
  ok("history_update_version_meta", args({{"fileName", "live.psd"}, {"versionId", id}, {"pinned", true}}));
  // The file's one version is pinned, so an unforced deletion would be refused if the protection
  // rule applied to the slot.
  for (const nlohmann::json& force : {nlohmann::json(nullptr), nlohmann::json(false)}) {
    auto index = history::history_index_load(root_.path());
    ASSERT_TRUE(index.ok());
    // Filled anew in each round, because the deletion before has cleared it. The drive and file
    // name have to match the command's arguments for the slot to be found.
    index->live_guard = history::LiveGuardSlot{};
    index->live_guard->event_id = "ev_live";
    index->live_guard->drive_id = testing::kEditsDrive;
    index->live_guard->file_name = "live.psd";
    ASSERT_TRUE(history::history_index_json_write(root_.path(), *index).ok());
    // The version id here is a fixed name that stands for the slot itself; the slot's own event
    // id, ev_live, isn't what the command is given.
    EXPECT_EQ(call("history_delete_version",
                   args({{"fileName", "live.psd"}, {"versionId", "live_guard_slot"}, {"force", force}}))
                  .json,
              "null");
    EXPECT_FALSE(history::history_index_load(root_.path())->live_guard.has_value());
  }
  EXPECT_TRUE(version_in(history_of("live.psd"), id).has_value()) << "the pinned version is not the slot";
  EXPECT_EQ(rejected("history_delete_version", args({{"fileName", "live.psd"}, {"versionId", "live_guard_slot"}})),
            "version_not_found")
      << "no slot of this file left";
}

TEST_F(DeleteCommandsTest, AWholeHistoryDeletionReadsEachCopyOfTheDocumentOnce) {
  // "보고서.psd" has an older folder name of its own ("___.psd", its letters collapsed).
  const fs::path current_dir = root_.path() / history::local_history_dir_rel_path(testing::kEditsDrive, "보고서.psd");
  const fs::path legacy_doc = root_.path() / history::local_history_legacy_rel_path(testing::kEditsDrive, "보고서.psd");
  // The cases below need two separate places; if the paths were equal, the move and the copy would
  // test nothing.
  ASSERT_NE(current_dir / "history.json", legacy_doc);
  struct Case {
    std::string name;
    std::string file;
    std::function<void()> place;  // moves the captured document where the case wants it
    uint64_t parses;
  };
  const std::vector<Case> cases = {
      {"at its current path", "plan.txt", [] {}, 1},
      {"at an older path only", "보고서.psd",
       [&] {
         fs::create_directories(legacy_doc.parent_path());
         // Moves the document alone; the snapshots stay in the current folder.
         fs::rename(current_dir / "history.json", legacy_doc);
       },
       1},
      {"at its current and an older path", "보고서.psd",
       [&] {
         fs::create_directories(legacy_doc.parent_path());
         fs::copy_file(current_dir / "history.json", legacy_doc, fs::copy_options::overwrite_existing);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture(c.file, "first " + c.name);
    capture(c.file, "second " + c.name);
    c.place();
    // Two cases share a file name, so finding exactly two versions also shows that the case before
    // left none behind. These lookups parse the document and therefore come before the counter is
    // read.
    ASSERT_EQ(history_of(c.file).versions.size(), 2u);
    ASSERT_EQ(archived_versions(c.file), 2u);

    const uint64_t before = history::local_history_parses_on_this_thread();
    auto deleted = history_commands::delete_file_history_core(state(), testing::kEditsDrive, c.file, false);
    // Taken straight after the call, since the load further down would add parses of its own.
    const uint64_t parses = history::local_history_parses_on_this_thread() - before;

    ASSERT_TRUE(deleted.ok()) << deleted.error().message;
    EXPECT_EQ(deleted->version_count, 2u);
    // One parse for each copy that exists: 1 at either path alone, 2 when the document lies at
    // both.
    EXPECT_EQ(parses, c.parses);
    EXPECT_FALSE(history::local_history_load(root_.path(), testing::kEditsDrive, c.file).ok());
    EXPECT_FALSE(fs::exists(legacy_doc));
    EXPECT_EQ(archived_versions(c.file), 0u);
    EXPECT_EQ(recent_items_of(c.file), 0u);
  }
}

TEST_F(DeleteCommandsTest, AnotherFilesHistoryAtAnOlderPathOfTheNameIsLeftAlone) {
  // An earlier build kept the history of "___.psd" in the folder "___.psd", which is
  // also the older folder name of "보고서.psd" (its non-ASCII letters collapse).
  const std::string neighbour = capture("___.psd", "the ascii file");
  const fs::path old_folder = root_.path() / "History/local" / testing::kEditsDrive / "___.psd";
  // Confirms that the folder spelled out by hand is the one the program would search for the other
  // name; otherwise the two files would never meet.
  ASSERT_EQ(root_.path() / history::local_history_legacy_rel_path(testing::kEditsDrive, "보고서.psd"),
            old_folder / "history.json");
  // Moves the whole folder, snapshots included, so the neighbour's history is complete at the
  // older path.
  fs::rename(root_.path() / history::local_history_dir_rel_path(testing::kEditsDrive, "___.psd"), old_folder);
  ASSERT_TRUE(version_in(history_of("___.psd"), neighbour).has_value()) << "found at the older path";
  capture("보고서.psd", "the korean file");

  // The reply is 1, the Korean file's own version. The document at the shared older path belongs
  // to the neighbour and is neither counted nor removed.
  EXPECT_EQ(ok("history_delete_file_history", args({{"fileName", "보고서.psd"}, {"force", true}})), 1);
  EXPECT_FALSE(history::local_history_load(root_.path(), testing::kEditsDrive, "보고서.psd").ok());
  EXPECT_TRUE(fs::exists(old_folder / "history.json"));
  EXPECT_TRUE(version_in(history_of("___.psd"), neighbour).has_value());
}

TEST_F(DeleteCommandsTest, AStoredPathThroughALinkedFolderDeletesNothingOutsideThePool) {
  const fs::path outside = work_.path() / "outside";
  const fs::path drive_dir = root_.path() / "History/local" / testing::kEditsDrive;
  struct Case {
    std::string link_rel;  // beneath the drive's history folder
    std::string snapshot_rel;
    std::string thumb_rel;
  };
  const std::string file_dir = history::local_history_dir_rel_path(testing::kEditsDrive, "cut.mov");
  const std::string drive_rel = std::string("History/local/") + testing::kEditsDrive;
  // The link sits either directly in the drive's folder or inside the file's own history folder,
  // where removing that folder with its contents would also meet it.
  const std::vector<Case> cases = {
      {"linked", drive_rel + "/linked/x.bin", drive_rel + "/linked/t.png"},
      {fs::path(file_dir).filename().string() + "/sub", file_dir + "/sub/x.bin", file_dir + "/sub/t.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_rel);
    fs::remove_all(outside);
    fs::create_directories(outside);
    testing::put(outside / "x.bin", "not the pool's");
    testing::put(outside / "t.png", "not the pool's either");
    // The first version is redirected through the link, the second keeps its real snapshot to show
    // that normal files are still removed.
    std::vector<std::string> ids = {capture("cut.mov", "one " + c.link_rel), capture("cut.mov", "two " + c.link_rel)};
    const fs::path kept_snapshot = snapshot_of("cut.mov", ids[1]);
    edit_history("cut.mov", [&](history::LocalHistory& doc) {
      for (auto& v : doc.versions) {
        if (v.id != ids[0]) continue;
        v.snapshot_rel = c.snapshot_rel;
        v.thumb_rel = c.thumb_rel;
      }
    });
    // Made after the edit, whose orphan removal would take a link in the file's folder.
    fs::remove(drive_dir / c.link_rel);
    fs::create_directory_symlink(outside, drive_dir / c.link_rel);
    ASSERT_TRUE(fs::exists(kept_snapshot));
    // The check follows the link, so it proves that the stored path really reaches the outside
    // file; with a dead path the test would pass without showing anything.
    ASSERT_TRUE(fs::exists(root_.path() / c.snapshot_rel)) << "the stored path leads outside";

    // Both versions count as deleted, including the one whose stored files are left where they
    // are.
    EXPECT_EQ(ok("history_delete_file_history", args({{"fileName", "cut.mov"}, {"force", true}})), 2);
    EXPECT_TRUE(fs::exists(outside / "x.bin"));
    EXPECT_TRUE(fs::exists(outside / "t.png"));
    EXPECT_FALSE(fs::exists(kept_snapshot)) << "the pool's own files still go";
    // Removes the link and not the folder it points to, and does nothing if the link went with the
    // file's history folder.
    fs::remove(drive_dir / c.link_rel);
  }
}

}  // namespace
}  // namespace kelvo
