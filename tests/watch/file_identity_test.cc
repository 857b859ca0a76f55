// Relinking a renamed file's history on a real data root: the document and its stored
// files, the stable id, the history index and the open-version context.
#include "watch/file_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "history/documents/document_load.h"
#include "history/hooks/archive_hooks.h"
#include "history/opened_copies/open_context.h"
#include "support/recording_archive_hooks.h"
#include "support/diagnostic_log_lines.h"
#include "watch/file_identity_fixture.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;
using testing::kIdentityNowMs;
using testing::put;
using testing::slurp;

// Each test lays out documents, ids, index or context for an old and a new name, relinks them, and
// checks both the returned result and what is on disk. The two must agree: a skip has to leave the
// stored data as it was, and an applied relink has to leave the content readable under the new
// name.
class RelinkTest : public testing::FileIdentityTest {
 protected:
  // For calls that must not fail. A skip is no failure: it comes back ok with applied false and a
  // skip_reason. On an error the test is marked failed and a default result is returned, so tests
  // that expect an error call file_identity_apply themselves.
  FileIdentityRenameResult relink(const std::string& from, const std::string& to) {
    auto result = file_identity_apply(*state_, drive_, from, to);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? *result : FileIdentityRenameResult{};
  }
};

// The plain rename: the new name has no document and no id of its own, and only the new file is on
// the drive. The versions keep the order they were written in, ev_1 before ev_2, whereas a merge
// puts the newest first.
TEST_F(RelinkTest, ARenameKeepsTheHistoryItsStoredContentAndTheStableId) {
  write_doc("art/a.psd", {stored_version("art/a.psd", "ev_1", 100, "first"),
                          stored_version("art/a.psd", "ev_2", 200, "second")});
  const std::string id = give_stable_id("art/a.psd");
  put_work_file("art/b.psd");  // a.psd was renamed to b.psd

  // Both captures start after the setup, right before the relink. The log text is compared whole,
  // so one more line from the relink would fail the test.
  testing::DiagnosticLogLines diagnostics(root());
  ::testing::internal::CaptureStderr();
  const auto result = relink("art/a.psd", "art/b.psd");
  // The relink is a routine line of the diagnostic log, not of standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(diagnostics.text(), "[file_identity_rename] applied drive=" + drive_ +
                                    " art/a.psd -> art/b.psd stable=Some(\"" + id + "\") versions=2\n");

  EXPECT_TRUE(result.applied);
  EXPECT_EQ(result.stable_file_id, id);
  EXPECT_EQ(result.versions_after, 2u);
  EXPECT_EQ(result.skip_reason, std::nullopt);
  const auto doc = doc_of("art/b.psd");
  EXPECT_EQ(doc.file_name, "art/b.psd");
  EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"ev_1", "ev_2"}));
  // The stored references follow the folder, so the content is still there to read.
  EXPECT_EQ(slurp(stored_abs(doc.versions[0].snapshot_rel)), "first");
  EXPECT_EQ(slurp(stored_abs(doc.versions[1].snapshot_rel)), "second");
  // Checked on disk as well as through the loader, because a folder left behind without a readable
  // document would also make has_doc false.
  EXPECT_FALSE(fs::exists(folder_of("art/a.psd")));
  EXPECT_FALSE(has_doc("art/a.psd"));
  EXPECT_EQ(stable_id("art/b.psd"), id);
  EXPECT_EQ(stable_id("art/a.psd"), std::nullopt);
}

// Here the document gets a place under the new name while its versions go on pointing into the
// older folder. That folder therefore has to survive the relink: deleting it would take away the
// bytes ev_1 refers to.
TEST_F(RelinkTest, ReferencesIntoAStoragePoolAndADocumentAtAnOlderPlaceStayWhereTheyAre) {
  // The older builds' ASCII-only folder of a non-ASCII name, and a version whose
  // content lies in a storage pool.
  const std::string legacy_rel = history::local_history_legacy_rel_path(drive_, "보고서.psd");
  // With equal paths the document would lie at the current place, and the test would only repeat
  // the plain folder move.
  ASSERT_NE(legacy_rel, history::local_history_rel_path(drive_, "보고서.psd"));
  // Cuts the path before its last slash, which leaves the folder that holds the document; the
  // snapshots below are named inside it.
  const std::string legacy_dir = legacy_rel.substr(0, legacy_rel.rfind('/'));
  history::LocalHistoryVersion here;
  here.id = "ev_1";
  here.timestamp_ms = 100;
  here.snapshot_rel = legacy_dir + "/ev_1.bin";
  put(stored_abs(here.snapshot_rel), "legacy");
  // Starts as a copy of the first version, so the two differ only in id, reference and pool. No
  // bytes are stored for it, since only its reference is compared.
  history::LocalHistoryVersion pooled = here;
  pooled.id = "ev_2";
  pooled.snapshot_rel = legacy_dir + "/ev_2.bin";
  pooled.storage_pool_id = "pool_a";
  history::LocalHistory doc = history::new_local_history(drive_, "보고서.psd");
  doc.versions = {here, pooled};
  put(*resolve_data_path(root(), legacy_rel), kit::to_json_pretty(doc));

  const auto result = relink("보고서.psd", "report.psd");

  EXPECT_TRUE(result.applied);
  EXPECT_EQ(result.versions_after, 2u);
  const auto moved = doc_of("report.psd");
  ASSERT_EQ(moved.versions.size(), 2u);
  EXPECT_EQ(moved.versions[0].snapshot_rel, here.snapshot_rel);
  EXPECT_EQ(moved.versions[1].snapshot_rel, pooled.snapshot_rel);
  EXPECT_EQ(slurp(stored_abs(moved.versions[0].snapshot_rel)), "legacy");
  EXPECT_TRUE(fs::exists(*resolve_data_path(root(), legacy_rel)));  // the older copy stays
}

// Both references start out inside the old name's folder, so the path alone does not tell them
// apart. Only ev_1 may take the new folder's prefix; ev_2 names a pool, and its reference has to
// come through letter for letter.
TEST_F(RelinkTest, AMovedFolderLeavesPoolReferencesAlone) {
  auto pooled = stored_version("a.psd", "ev_2", 200);
  pooled.storage_pool_id = "pool_a";
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100), pooled});

  EXPECT_TRUE(relink("a.psd", "b.psd").applied);

  const auto doc = doc_of("b.psd");
  ASSERT_EQ(doc.versions.size(), 2u);
  EXPECT_TRUE(doc.versions[0].snapshot_rel.starts_with(history::local_history_dir_rel_path(drive_, "b.psd") + "/"));
  EXPECT_EQ(doc.versions[1].snapshot_rel, pooled.snapshot_rel);
}

// Slashes at either end do not count towards a name, so "/art/é.psd/" and "art/é.psd" are one file
// and there is nothing to move. The skip still reports that file's id and its count of 1, which a
// caller can use as they stand.
TEST_F(RelinkTest, NamesWithTheSameKeyAreUnchanged) {
  write_doc("art/é.psd", {stored_version("art/é.psd", "ev_1", 100)});
  const std::string id = give_stable_id("art/é.psd");
  const std::string before = stable_table_bytes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"art/é.psd", "art/é.psd"},
      {"art/é.psd", "/art/é.psd/"},
      {"//art/é.psd", "art/é.psd"},
  };
  // A backslash, white space at the ends and a decomposed é make other names (each
  // its own file), so those are not among these.
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    const auto result = relink(from, to);
    EXPECT_FALSE(result.applied);
    EXPECT_EQ(result.skip_reason, "unchanged");
    EXPECT_EQ(result.stable_file_id, id);
    EXPECT_EQ(result.versions_after, 1u);
  }
  // Reporting the id of an unchanged name must not write to the table.
  EXPECT_EQ(stable_table_bytes(), before);
}

// Two kinds of unusable name get two kinds of answer: an empty one is an ok result with a
// skip_reason, a malformed one is an error. Neither may touch the old name's document or id.
TEST_F(RelinkTest, AnEmptyNameIsSkippedAndAHostileNameRefusedWithNothingLost) {
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100)});
  give_stable_id("a.psd");
  const std::string before = stable_table_bytes();
  // A name made only of slashes has nothing left once they are dropped, so "/" and "///" are
  // treated like "".
  for (const std::string empty : {"", "/", "///"}) {
    const auto result = relink("a.psd", empty);
    EXPECT_EQ(result.skip_reason, "empty_path") << empty;
    EXPECT_EQ(result.stable_file_id, std::nullopt);
    EXPECT_EQ(result.versions_after, 0u);
  }
  // The length 7 keeps the zero byte inside the second-to-last group of names: built from the
  // literal alone, the string would end after "a" and be an ordinary name. "art/../../b.psd" steps
  // into one folder and out of two, so it ends above the drive's folder.
  for (const std::string& hostile : {std::string("../escape.psd"), std::string("art/../../b.psd"),
                                    std::string("a\0b.psd", 7), std::string("C:\\b.psd"), std::string("a\tb.psd")}) {
    auto result = file_identity_apply(*state_, drive_, "a.psd", hostile);
    ASSERT_FALSE(result.ok()) << hostile;
    EXPECT_EQ(result.error().message, "invalid_path");
    EXPECT_EQ(result.error().kind, IoErrorKind::invalid_input);
    // The same name is tried as the old one, because both arguments have to be checked before
    // anything is looked up.
    auto back = file_identity_apply(*state_, drive_, hostile, "a.psd");
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().message, "invalid_path");
  }
  EXPECT_EQ(ids_of(doc_of("a.psd")), std::vector<std::string>{"ev_1"});
  EXPECT_EQ(stable_table_bytes(), before);
}

// With both files on the drive, neither can be the other under a new name, so both keep their own
// history and id. The result describes the new name: its id and its 2 versions, not the old name's
// single one.
TEST_F(RelinkTest, BothFilesOnDiskChangeNothing) {
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100)});
  write_doc("b.psd", {stored_version("b.psd", "ev_2", 100), stored_version("b.psd", "ev_3", 200)});
  give_stable_id("a.psd");
  const std::string b_id = give_stable_id("b.psd");
  put_work_file("a.psd");
  put_work_file("b.psd");
  const std::string before = stable_table_bytes();

  const auto result = relink("a.psd", "b.psd");

  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.skip_reason, "both_exist");
  EXPECT_EQ(result.stable_file_id, b_id);
  EXPECT_EQ(result.versions_after, 2u);
  EXPECT_EQ(stable_table_bytes(), before);
  EXPECT_EQ(ids_of(doc_of("a.psd")), std::vector<std::string>{"ev_1"});
  EXPECT_EQ(ids_of(doc_of("b.psd")), (std::vector<std::string>{"ev_2", "ev_3"}));
}

// Nothing lies at a.psd on the drive, yet the open context leads to an edited copy elsewhere. That
// copy makes the old name count as present, and b.psd is there as well, so the relink is skipped
// as if both files stood side by side.
TEST_F(RelinkTest, AFileOpenedFromAStoredVersionCountsAsOnDisk) {
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100)});
  put_work_file("b.psd");
  put(work_.path() / "elsewhere" / "a copy.psd", "edited");
  history::OpenContext context;
  context.drive_id = drive_;
  context.file_name = "a.psd";
  // 28'800'000 ms is 8 × 3'600'000 ms, so the context is exactly 8 hours old. At that age it still
  // counts; one millisecond more and it does not.
  context.opened_at_ms = kIdentityNowMs - 28'800'000;
  context.opened_path = (work_.path() / "elsewhere" / "a copy.psd").string();
  put(root() / "Metadata" / "OpenContext.json", kit::to_json_pretty(context));

  // The skip has to leave the history in place, since the same relink is run again below and must
  // then apply.
  EXPECT_EQ(relink("a.psd", "b.psd").skip_reason, "both_exist");

  // 8 hours and 1 ms later the context no longer locates the file.
  clock_->set_wall_ms(kIdentityNowMs + 1);
  EXPECT_TRUE(relink("a.psd", "b.psd").applied);
}

// Three old versions and two new ones make five, but "shared" is in both lists and is kept once,
// which gives 4. The merged list is ordered by time: 400, 300, 200, 100.
TEST_F(RelinkTest, ANewNameWithAHistoryMergesBothAndDeletesTheOldFolder) {
  write_doc("old.psd", {stored_version("old.psd", "ev_1", 100, "one"), stored_version("old.psd", "shared", 200),
                        stored_version("old.psd", "ev_4", 400, "four")});
  // The old name's "shared" snapshot holds its id as content and this one holds "kept", so the
  // bytes read at the end tell which copy survived.
  write_doc("new.psd", {stored_version("new.psd", "shared", 200, "kept"), stored_version("new.psd", "ev_3", 300)});
  put_work_file("new.psd");

  const auto result = relink("old.psd", "new.psd");

  EXPECT_TRUE(result.applied);
  EXPECT_EQ(result.versions_after, 4u);
  const auto doc = doc_of("new.psd");
  EXPECT_EQ(ids_of(doc), (std::vector<std::string>{"ev_4", "ev_3", "shared", "ev_1"}));  // newest first
  EXPECT_FALSE(fs::exists(folder_of("old.psd")));
  // The old versions' stored files moved with them; the target kept its own copy.
  EXPECT_EQ(slurp(stored_abs(doc.versions[3].snapshot_rel)), "one");
  EXPECT_EQ(slurp(stored_abs(doc.versions[2].snapshot_rel)), "kept");
  EXPECT_EQ(slurp(stored_abs(doc.versions[0].snapshot_rel)), "four");
}

// A history longer than the loader reads (its newest 50 000 versions) moves whole, by a
// rename and by a merge into the new name's own history: every version comes along,
// the oldest (those the loader leaves out) with their stored files.
TEST_F(RelinkTest, AHistoryPastTheLoadersBoundMovesWithEveryVersion) {
  // Both rounds use the same data root, so each has its own pair of names and starts without the
  // other's documents.
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merged" : "renamed");
    const std::string from = merge ? "long_m.psd" : "long_r.psd";
    const std::string to = merge ? "to_m.psd" : "to_r.psd";
    // Two versions more than the loader takes: with a bound of 50 000 the list has 50 002 entries,
    // and those at indexes 50 000 and 50 001 fall outside it.
    const size_t count = history::kLocalHistoryMaxLoadedVersions + 2;
    std::vector<history::LocalHistoryVersion> versions(count);
    for (size_t i = 0; i < count; ++i) {
      // Counting from 1'000'000 gives each id seven digits, from ev_1000000 for the newest to
      // ev_1050001 for the oldest.
      const std::string id = "ev_" + std::to_string(1'000'000 + i);
      const uint64_t ts = 10'000'000'000 - 1000 * i;  // newest first
      // True only for the last two indexes, the versions past the bound. These get real snapshot
      // files with recognisable content; the others carry no reference, which spares the test some
      // 50 000 files.
      if (i + 2 >= count) {
        versions[i] = stored_version(from, id, ts, "old " + id);
      } else {
        versions[i].id = id;
        versions[i].timestamp_ms = ts;
        versions[i].reason = "saved";
      }
    }
    write_doc(from, std::move(versions));
    // Newer than the whole old history, whose latest time is 10'000'000'000, so after the merge
    // this version must stand first.
    if (merge) write_doc(to, {stored_version(to, "ev_new", 20'000'000'000, "new")});
    put_work_file(to);

    const auto result = relink(from, to);
    EXPECT_TRUE(result.applied);
    // A merge adds the new name's single version: 50 003 in all, against 50 002 for the rename.
    EXPECT_EQ(result.versions_after, merge ? count + 1 : count);
    auto path = resolve_data_path(root(), history::local_history_rel_path(drive_, to));
    ASSERT_TRUE(path.ok());
    // The whole document is read here because the ordinary loader stops at its bound and could not
    // show whether the oldest versions came along.
    auto whole = history::local_history_read_abs_whole(*path);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    ASSERT_EQ(whole->versions.size(), merge ? count + 1 : count);
    // Looks up the two oldest versions by id, since the merged list is shifted by one place, and
    // reads their snapshots through the moved references.
    for (size_t i = count - 2; i < count; ++i) {
      const std::string id = "ev_" + std::to_string(1'000'000 + i);
      const auto v = std::find_if(whole->versions.begin(), whole->versions.end(),
                                  [&](const history::LocalHistoryVersion& e) { return e.id == id; });
      ASSERT_NE(v, whole->versions.end()) << id;
      EXPECT_EQ(slurp(stored_abs(v->snapshot_rel)), "old " + id);
    }
    // The loader reads the new name's newest versions (the list stays newest first).
    auto loaded = history::local_history_load(root(), drive_, to);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_TRUE(loaded->loaded_at_bound);
    ASSERT_EQ(loaded->versions.size(), history::kLocalHistoryMaxLoadedVersions);
    // After the merge ev_new takes one of the 50 000 places, so the loader reaches one old version
    // fewer. ev_1000000 is still within reach in both rounds, and the oldest, ev_1050001, in
    // neither.
    EXPECT_EQ(loaded->versions.front().id, merge ? "ev_new" : "ev_1000000");
    const auto held = [&](const std::string& id) {
      return std::any_of(loaded->versions.begin(), loaded->versions.end(),
                         [&](const history::LocalHistoryVersion& e) { return e.id == id; });
    };
    EXPECT_TRUE(held("ev_1000000"));
    EXPECT_FALSE(held("ev_" + std::to_string(1'000'000 + count - 1)));
  }
}

// An unreadable target document is never written over: its bytes are kept aside, and
// the old name's versions move into the document rebuilt in its place.
TEST_F(RelinkTest, AnUnreadableTargetDocumentIsNeverOverwritten) {
  write_doc("old.psd", {stored_version("old.psd", "ev_1", 100)});
  const fs::path target = *resolve_data_path(root(), history::local_history_rel_path(drive_, "new.psd"));
  // The target exists but is not valid JSON, so the relink meets a document it cannot parse, which
  // is a different case from a missing one.
  put(target, "{ not a history");

  auto result = file_identity_apply(*state_, drive_, "old.psd", "new.psd");

  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(testing::set_aside_contents(target), std::vector<std::string>{"{ not a history"});
  EXPECT_EQ(ids_of(doc_of("new.psd")), std::vector<std::string>{"ev_1"});
}

// The new name's folder is a link to the old one, so both names reach the same document. Treating
// them as two histories and deleting the old folder afterwards would destroy the only copy, hence
// one version in the result and the real folder still in place.
TEST_F(RelinkTest, OneFolderOnDiskForBothNamesIsRewrittenInPlace) {
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100, "one")});
  fs::create_directory_symlink(folder_of("a.psd"), folder_of("b.psd"));

  const auto result = relink("a.psd", "b.psd");

  EXPECT_TRUE(result.applied);
  EXPECT_EQ(result.versions_after, 1u);
  const auto doc = doc_of("b.psd");
  EXPECT_EQ(doc.file_name, "b.psd");
  // Nothing was deleted: the folder both names reach keeps the content.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder_of("a.psd"))));
  EXPECT_EQ(slurp(stored_abs(doc.versions[0].snapshot_rel)), "one");
}

// Each name has its own stable id, and moving the old one over would replace the other. No work
// file is put on the drive here; when both files are there, as in BothFilesOnDiskChangeNothing,
// the same pair of ids is reported as both_exist instead. A collision reports neither an id nor a
// count.
TEST_F(RelinkTest, ACollisionLeavesTheStableIdsAndTheHistoryAlone) {
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100)});
  give_stable_id("a.psd");
  give_stable_id("b.psd");
  const std::string before = stable_table_bytes();

  const auto result = relink("a.psd", "b.psd");

  EXPECT_FALSE(result.applied);
  EXPECT_EQ(result.skip_reason, "collision");
  EXPECT_EQ(result.stable_file_id, std::nullopt);
  EXPECT_EQ(result.versions_after, 0u);
  EXPECT_EQ(stable_table_bytes(), before);
  EXPECT_EQ(ids_of(doc_of("a.psd")), std::vector<std::string>{"ev_1"});
  EXPECT_FALSE(has_doc("b.psd"));
}

// The history document is only one of the things that follow a file. Without one, the relink still
// has to count as applied and carry over the id, the index rows, the live guard and the open
// context.
TEST_F(RelinkTest, AnOldNameWithoutADocumentStillMovesItsIdIndexEntriesAndContext) {
  // Case 1: the old name's folder exists (without a document): 0 versions.
  // Case 2: no old folder, and the new name has a history: its count.
  for (const bool old_folder : {true, false}) {
    SCOPED_TRACE(old_folder);
    const std::string from = old_folder ? "one/a.psd" : "two/a.psd";
    const std::string to = old_folder ? "one/b.psd" : "two/b.psd";
    // Writing a stray file creates the old folder without putting a document in it.
    if (old_folder) put(folder_of(from) / "stray.bin", "x");
    else write_doc(to, {stored_version(to, "ev_9", 900), stored_version(to, "ev_10", 1000)});
    const std::string id = give_stable_id(from);
    history::HistoryIndex index = history::history_index_default(1);
    // Only the first two rows belong to the old name on this drive. The third has another name,
    // and the fourth has the same name on another drive, so a match on the name alone would
    // wrongly change it.
    index.recent = {recent_item("ev_1", from), recent_item("ev_2", from), recent_item("ev_3", "other.psd"),
                    recent_item("ev_4", from, "drive-other")};
    // The slot is stored without a stable id; the relink has to fill that in along with the new
    // name.
    history::LiveGuardSlot slot;
    slot.drive_id = drive_;
    slot.file_name = from;
    index.live_guard = slot;
    write_index(index);
    history::OpenContext context;
    context.drive_id = drive_;
    context.file_name = from;
    context.opened_at_ms = kIdentityNowMs;
    put(root() / "Metadata" / "OpenContext.json", kit::to_json_pretty(context));

    const auto result = relink(from, to);

    EXPECT_TRUE(result.applied);
    EXPECT_EQ(result.stable_file_id, id);
    // The count is what the new name holds afterwards: nothing in the first round, its own two
    // versions in the second.
    EXPECT_EQ(result.versions_after, old_folder ? 0u : 2u);
    EXPECT_EQ(stable_id(to), id);
    const auto after = stored_index();
    ASSERT_EQ(after.recent.size(), 4u);
    EXPECT_EQ(after.recent[0].file_name, to);
    EXPECT_EQ(after.recent[1].file_name, to);
    EXPECT_EQ(after.recent[2].file_name, "other.psd");
    EXPECT_EQ(after.recent[3].file_name, from);  // another drive's entry
    ASSERT_TRUE(after.live_guard.has_value());
    EXPECT_EQ(after.live_guard->file_name, to);
    EXPECT_EQ(after.live_guard->stable_file_id, id);
    auto moved_context = history::open_context_load(*state_);
    ASSERT_TRUE(moved_context.ok());
    EXPECT_EQ(moved_context->file_name, to);
  }
}

// Runs the four ways a history can reach its new name through the same checks: documents parsed,
// versions kept in order, content still on disk, and the calls made to the archive. The setups
// differ, so each case states its own expected numbers.
TEST_F(RelinkTest, EachDocumentIsReadOnceAndTheMovedOneSavedOnceUnderTheNewName) {
  auto archive = std::make_shared<testing::RecordingArchiveHooks>();
  state_->services->provide<history::TimelineArchiveHooks>(archive);
  struct Case {
    std::string name;
    std::string from, to;
    std::function<void(const std::string& from, const std::string& to)> setup;
    // Document parses allowed during the relink: 1 where only the old document exists, 2 where a
    // document can be read under each name.
    uint64_t parses;
    std::vector<std::string> ids_after;
    std::vector<std::string> archive_written;  // rows the new name's save writes, at least
  };
  const std::vector<Case> cases = {
      {"a folder of its own moves", "m/a.psd", "m/b.psd",
       [&](const std::string& from, const std::string&) {
         write_doc(from, {stored_version(from, "m_1", 100), stored_version(from, "m_2", 200)});
         // No version refers to this file, so the save under the new name should clear it away;
         // the last check of the test looks for it.
         put(folder_of(from) / "stray.bin", "no version names this");
       },
       1, {"m_1", "m_2"}, {"m_1", "m_2"}},
      {"merged into the new name's history", "g/a.psd", "g/b.psd",
       [&](const std::string& from, const std::string& to) {
         write_doc(from, {stored_version(from, "g_1", 100), stored_version(from, "g_shared", 200)});
         // Merging gives g_3, g_shared and g_1, newest first. Only g_1 is new to this name, so it
         // is the one row the save is required to write.
         write_doc(to, {stored_version(to, "g_shared", 200), stored_version(to, "g_3", 300)});
       },
       2, {"g_3", "g_shared", "g_1"}, {"g_1"}},
      {"found at an older place", "w/보고서.psd", "w/report.psd",
       [&](const std::string& from, const std::string&) {
         const std::string legacy_rel = history::local_history_legacy_rel_path(drive_, from);
         history::LocalHistoryVersion v;
         v.id = "w_1";
         v.timestamp_ms = 100;
         v.snapshot_rel = legacy_rel.substr(0, legacy_rel.rfind('/')) + "/w_1.bin";
         put(stored_abs(v.snapshot_rel), "legacy");
         history::LocalHistory doc = history::new_local_history(drive_, from);
         doc.versions = {v};
         put(*resolve_data_path(root(), legacy_rel), kit::to_json_pretty(doc));
       },
       1, {"w_1"}, {"w_1"}},
      {"one folder on disk for both names", "s/a.psd", "s/b.psd",
       [&](const std::string& from, const std::string& to) {
         write_doc(from, {stored_version(from, "s_1", 100)});
         // The link can only be made once its parent folder exists, and the new name's own folder
         // must not exist yet.
         fs::create_directories(folder_of(to).parent_path());
         fs::create_directory_symlink(folder_of(from), folder_of(to));
       },
       2, {"s_1"}, {"s_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(c.from, c.to);
    // The hooks are shared by the four cases, so the calls recorded for the previous one are
    // dropped before counting starts.
    archive->synced.clear();
    archive->changes.clear();

    // The counter belongs to this thread and keeps growing, so only the difference across the
    // relink means anything.
    const uint64_t before = history::local_history_parses_on_this_thread();
    const auto result = relink(c.from, c.to);
    // Taken before doc_of below, which loads the document again and could add to the count.
    const uint64_t parses = history::local_history_parses_on_this_thread() - before;

    EXPECT_TRUE(result.applied);
    EXPECT_EQ(parses, c.parses);
    EXPECT_EQ(result.versions_after, c.ids_after.size());
    const auto doc = doc_of(c.to);
    EXPECT_EQ(doc.file_name, c.to);
    EXPECT_EQ(ids_of(doc), c.ids_after);
    for (const auto& v : doc.versions) EXPECT_TRUE(fs::exists(stored_abs(v.snapshot_rel))) << v.id;
    // One save under the new name, then the old name's rows are given up; no version
    // left behind loses its row.
    ASSERT_EQ(archive->synced.size(), 2u);
    // The order matters: the versions are recorded under the new name first, and only then does an
    // empty document for the old name release its rows.
    EXPECT_EQ(archive->synced[0].file_name, c.to);
    ASSERT_TRUE(archive->changes[0].has_value());
    const auto& written = archive->changes[0]->written_version_ids;
    for (const auto& id : c.archive_written)
      EXPECT_NE(std::find(written.begin(), written.end(), id), written.end()) << id;
    EXPECT_EQ(archive->synced[1].file_name, c.from);
    EXPECT_TRUE(archive->synced[1].versions.empty());
    ASSERT_TRUE(archive->changes[1].has_value());
    // The versions moved rather than being deleted, so the old name's change must not list them as
    // removed.
    EXPECT_TRUE(archive->changes[1]->removed_version_ids.empty());
  }
  // The save removed what no version of the moved folder names.
  EXPECT_FALSE(fs::exists(folder_of("m/b.psd") / "stray.bin"));
}

// A link that changes nothing still succeeds, so success alone cannot decide whether the pages are
// told; the event depends on applied.
TEST_F(RelinkTest, LinkingTheHistoryTellsThePagesOnlyWhenApplied) {
  // Records each event as its name, a space and its payload, so one string comparison checks both.
  struct Events final : AppHandle {
    void emit(std::string_view event, std::string_view payload) override {
      seen.push_back(std::string(event) + " " + std::string(payload));
    }
    std::vector<std::string> seen;
  };
  // The test keeps its own pointer beside the one given to the services, so it can read what was
  // seen.
  auto events = std::make_shared<Events>();
  state_->services->events = events;
  write_doc("a.psd", {stored_version("a.psd", "ev_1", 100)});
  const DriveId drive = *DriveId::from_arg(drive_);

  auto same = file_identity_link_history(*state_, drive, "a.psd", "a.psd");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(events->seen.empty());
  auto moved = file_identity_link_history(*state_, drive, "a.psd", "b.psd");
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->applied);
  // The whole list is compared, so a second event for the same relink would fail as well as a
  // missing one.
  EXPECT_EQ(events->seen, std::vector<std::string>{"history:timeline-changed {}"});
}

}  // namespace
}  // namespace kelvo::watch
