// Adding, upserting and patching versions on real history documents under a
// temporary data root, with a recording timeline archive standing in for the real one.
#include "history/versions/version_append.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/save_reasons.h"
#include "history/versions/version_retention.h"
#include "settings/app_preferences.h"
#include "support/recording_archive_hooks.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Versions are appended, upserted and patched, and the results are checked in memory, in the
// document read back from disk and in the recorded calls to the archive. Tests with the fixture
// first put a document on disk through store() and then call append() or patch(), which work on
// the fixture's drive and file. The upsert tests use a LocalHistory in memory and need no disk.
// This helper makes the minimal version they start from, with a fixed reason, no snapshot path and
// optional parents.
LocalHistoryVersion appended_test_version(std::string id, uint64_t ts, std::vector<std::string> parents = {}) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.snapshot_rel = "";
  v.parent_ids = std::move(parents);
  return v;
}

// The file's state on disk that a write would change: bytes, inode, modification time.
struct DiskStamp {
  std::string bytes;
  // Replacing the file by a rename normally gives a new inode, so this catches a rewrite with
  // identical bytes, which the contents alone would hide.
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const DiskStamp&) const = default;
};

DiskStamp disk_stamp_of(const fs::path& p) {
  struct stat st {};
  // A file that cannot be examined gives an empty stamp, and two empty stamps are equal. A test
  // that relies on no change must therefore first know that the file exists.
  if (::stat(p.c_str(), &st) != 0) return {};
  // Seconds are widened to 64 bits before the multiplication, as the time in nanoseconds does not
  // fit in 32 bits.
  return {slurp(p), st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// Each test gets its own temporary data root, application state and recording archive. The archive
// is registered in SetUp, before a document is saved, so the saves go to the recorder. The helpers
// read paths and names from the members when called, so a change of file_ takes effect for every
// later call.
class AppendVersion : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    archive_ = std::make_shared<testing::RecordingArchiveHooks>();
    state_->services->provide<TimelineArchiveHooks>(archive_);
  }
  std::string rel() const { return local_history_rel_path(drive_, file_); }
  fs::path doc_path() const { return *history_rel_to_abs(history_root(data_.path()), rel()); }
  // Saves a prepared document without going through the functions under test. The list of recorded
  // syncs is then emptied, so that later counts cover only what the test itself does.
  void store(std::vector<LocalHistoryVersion> versions) {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    ASSERT_TRUE(local_history_persist(*state_, rel(), doc, HistoryStoragePoolsConfig{}).ok());
    archive_->synced.clear();
  }
  LocalHistory stored() const {
    auto doc = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(doc.ok()) << doc.error().message;
    // A failed load is reported and gives an empty document, so the test carries on and its own
    // checks fail instead of reading a missing value.
    return doc.ok() ? *doc : LocalHistory{};
  }
  IoStatus append(const std::string& id, uint64_t ts, const std::string& reason = "saved") {
    // The risk text is the same for every append, which one test below looks for in the stored
    // entry.
    return local_history_append_version(*state_, drive_, file_, id, ts, reason, "risk text", std::nullopt);
  }
  IoResult<LocalHistoryVersion> patch(const std::string& id, const VersionPatch& p) {
    return history_version_patch_core(*state_, drive_, file_, id, p, std::nullopt);
  }
  // The pointer leads into `doc` and is valid only as long as that document. A temporary from
  // stored() lasts for a single expression, so keep the document in a variable when the pointer is
  // used longer. Null means the id is not there.
  const LocalHistoryVersion* stored_version(const LocalHistory& doc, const std::string& id) {
    for (const auto& v : doc.versions) {
      if (v.id == id) return &v;
    }
    return nullptr;
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::RecordingArchiveHooks> archive_;
  const std::string drive_ = "drive_1";
  // Not const, unlike the drive, because one test switches to a file of another type before
  // storing.
  std::string file_ = "art/poster.psd";
};

TEST_F(AppendVersion, AnExistingIdWritesNothing) {
  store({appended_test_version("v1", 100)});
  const DiskStamp before = disk_stamp_of(doc_path());
  // Guards the comparison below, which would also succeed if the document did not exist at both
  // moments.
  ASSERT_FALSE(before.bytes.empty());

  // The time and reason differ from the stored ones and are ignored: an append with a known id
  // succeeds without updating anything, unlike an upsert. Repeating an append is therefore
  // harmless.
  ASSERT_TRUE(append("v1", 999, "auto_saved").ok());

  EXPECT_EQ(disk_stamp_of(doc_path()), before);
  // No save also means no call to the archive.
  EXPECT_TRUE(archive_->synced.empty());
  EXPECT_TRUE(archive_->indexed.empty());
}

TEST_F(AppendVersion, AMissingDocumentIsCreatedWithTheEntry) {
  ASSERT_FALSE(fs::exists(doc_path()));
  // The blanks around the reason are deliberate: the entry keeps the reason exactly as given,
  // while its label is looked up from the trimmed code.
  ASSERT_TRUE(append("ev_1", 1700000000000, " manual_backup ").ok());

  const LocalHistory doc = stored();
  EXPECT_EQ(doc.drive_id, drive_);
  EXPECT_EQ(doc.file_name, file_);
  ASSERT_EQ(doc.versions.size(), 1u);
  const LocalHistoryVersion& v = doc.versions[0];
  EXPECT_EQ(v.id, "ev_1");
  EXPECT_EQ(v.timestamp_ms, 1700000000000u);
  EXPECT_EQ(v.reason, " manual_backup ");
  EXPECT_EQ(v.reason_label, save_reason_label("manual_backup"));
  // Without this, two empty labels would satisfy the comparison above.
  EXPECT_FALSE(v.reason_label.empty());
  EXPECT_EQ(v.risk_detail, "risk text");
  EXPECT_EQ(v.size_bytes, 0u);
  EXPECT_EQ(v.snapshot_rel, "");
  EXPECT_EQ(v.branch_id, "main");
  EXPECT_EQ(v.commit_kind, "snapshot");
  EXPECT_EQ(v.semantic_mode, "adapter");  // from the file's extension
  // There was no earlier version to follow, so the first entry has no parent.
  EXPECT_TRUE(v.parent_ids.empty());
  // One save, and the archive told of the one entry it added.
  ASSERT_EQ(archive_->synced.size(), 1u);
  EXPECT_EQ(archive_->synced[0].drive_id, drive_);
  EXPECT_EQ(archive_->synced[0].file_name, file_);
  // The change list is optional, so its presence is asserted before it is read.
  ASSERT_TRUE(archive_->changes[0].has_value());
  EXPECT_EQ(archive_->changes[0]->written_version_ids, std::vector<std::string>{"ev_1"});
  EXPECT_TRUE(archive_->indexed.empty());
}

// The parent comes from the branch head, not from the entry's place in time. The head is v3 at
// 300, so v2 gets v3 as parent even though its own time is 200, and the sort then puts it between
// 300 and 100.
TEST_F(AppendVersion, TheEntryFollowsTheBranchHeadAndTheListIsSortedNewestFirst) {
  store({appended_test_version("v1", 100), appended_test_version("v3", 300, {"v1"})});
  ASSERT_TRUE(append("v2", 200).ok());

  const LocalHistory doc = stored();
  ASSERT_EQ(doc.versions.size(), 3u);
  EXPECT_EQ(doc.versions[0].id, "v3");
  EXPECT_EQ(doc.versions[1].id, "v2");
  EXPECT_EQ(doc.versions[2].id, "v1");
  EXPECT_EQ(doc.versions[1].parent_ids, (std::vector<std::string>{"v3"}));
}

// A document that does not read is kept aside byte for byte, never written over; the
// append goes into the document rebuilt in its place (no stored version here).
TEST_F(AppendVersion, AnUnreadableDocumentIsKeptAsideAndTheAppendGoesIntoItsRebuild) {
  // Starts like a document and breaks off in the version list, so reading fails at parsing.
  const std::string damaged = "{\"v\": 1, \"versions\": [ not json";
  put(doc_path(), damaged);

  ::testing::internal::CaptureStderr();
  auto appended = append("v1", 100);
  (void)::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(appended.ok()) << appended.error().message;
  // Exactly one file is set aside and it holds the damaged bytes, so nothing of the old content is
  // lost when the new document takes its place.
  EXPECT_EQ(testing::set_aside_contents(doc_path()), std::vector<std::string>{damaged});
  const LocalHistory doc = stored();
  ASSERT_EQ(doc.versions.size(), 1u);
  EXPECT_EQ(doc.versions[0].id, "v1");
}

TEST_F(AppendVersion, AnEntryRetentionDropsIsNotIndexed) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
    // A limit of ten is set before the document is filled, so that ten versions fit exactly and
    // the next append goes one over.
    p.max_versions_per_file = 10;
    return true;
  }).ok());
  std::vector<LocalHistoryVersion> versions;
  // The versions n0 to n9 have the times 1000 to 1009, which makes n0 the oldest and the first to
  // go.
  for (uint64_t i = 0; i < 10; ++i) versions.push_back(appended_test_version("n" + std::to_string(i), 1000 + i));
  store(versions);

  // The append reports success although its entry does not stay: being dropped by retention is not
  // an error.
  ASSERT_TRUE(append("old", 5).ok());  // older than the ten the file keeps

  const LocalHistory doc = stored();
  EXPECT_EQ(doc.versions.size(), 10u);
  EXPECT_EQ(stored_version(doc, "old"), nullptr);
  // Whatever was saved, the archive was never told of the dropped entry.
  auto names = [](const std::optional<HistoryDocumentChanges>& c, std::string_view id) {
    return c && std::find(c->written_version_ids.begin(), c->written_version_ids.end(), id) !=
                    c->written_version_ids.end();
  };
  for (const auto& changed : archive_->changes) EXPECT_FALSE(names(changed, "old"));
  // Counted here because the test leaves open whether the dropped append saved anything; the next
  // check needs only the difference.
  const size_t saves = archive_->synced.size();

  // Time 5000 is above all others, so eleven versions are cut to ten by removing n0. The one save
  // then reports both sides of the change, "newest" as written and "n0" as removed.
  ASSERT_TRUE(append("newest", 5000).ok());  // the newest is kept, the oldest goes
  const LocalHistory after = stored();
  EXPECT_EQ(after.versions.size(), 10u);
  EXPECT_NE(stored_version(after, "newest"), nullptr);
  EXPECT_EQ(stored_version(after, "n0"), nullptr);
  ASSERT_EQ(archive_->synced.size(), saves + 1);
  ASSERT_TRUE(archive_->changes.back().has_value());
  EXPECT_EQ(archive_->changes.back()->written_version_ids, std::vector<std::string>{"newest"});
  EXPECT_EQ(archive_->changes.back()->removed_version_ids, std::vector<std::string>{"n0"});
  EXPECT_TRUE(archive_->indexed.empty());
}

// Six threads append five entries each to the same file, and the document does not exist yet, so
// its creation is contested too. All ids differ, so none is skipped as already present. If reading
// and writing were not one step, a thread could overwrite another's entry and fewer than 30 would
// remain.
TEST_F(AppendVersion, ConcurrentAppendsLoseNoEntry) {
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // EXPECT is used because a fatal assertion would only return from this lambda, not end the
        // test.
        EXPECT_TRUE(append("t" + std::to_string(t) + "_" + std::to_string(i), 1000 + t * 100 + i).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stored().versions.size(), size_t{kThreads * kEach});
}

// An upsert with a known id replaces the entry where it stands, but note, tags, pin, milestone and
// its title fall back to the older entry when the incoming ones are blank or unset. The other
// fields come from the incoming version even when they are empty there.
TEST(UpsertVersion, KeepsTheUsersMarksOfTheOlderEntry) {
  LocalHistory doc = new_local_history("d", "f.txt");
  LocalHistoryVersion older = appended_test_version("v1", 100);
  older.note = "keep this note";
  // The blank tag shows that the older tags are taken over as they are, without tidying.
  older.tags = {"", "client"};
  older.pinned = true;
  older.is_milestone = true;
  older.milestone_title = "First cut";
  older.annotations = {{"ann_1", 5, "keep this note", {"client"}}};
  older.summary = "older summary";
  older.thumb_rel = "older.png";
  // The entry to replace is in the middle and the list runs from old to new, so both a move and a
  // sort would be noticed.
  doc.versions = {appended_test_version("v0", 50), older, appended_test_version("v2", 200)};

  LocalHistoryVersion incoming = appended_test_version("v1", 150, {"v0"});
  // Blank text, a list of blank tags and a blank title all count as not given; otherwise they
  // would wipe out what the user wrote.
  incoming.note = "  ";
  incoming.tags = {" "};
  incoming.milestone_title = " ";
  incoming.summary = "incoming summary";
  local_history_upsert_version(doc, incoming);

  ASSERT_EQ(doc.versions.size(), 3u);
  const LocalHistoryVersion& v = doc.versions[1];
  EXPECT_EQ(v.id, "v1");
  EXPECT_EQ(v.timestamp_ms, 150u);
  EXPECT_EQ(v.note, "keep this note");
  EXPECT_EQ(v.tags, (std::vector<std::string>{"", "client"}));
  EXPECT_TRUE(v.pinned);
  EXPECT_TRUE(v.is_milestone);
  EXPECT_EQ(v.milestone_title, "First cut");
  // Everything else is the incoming version's.
  EXPECT_TRUE(v.annotations.empty());
  // The summary and thumbnail of the older entry are not carried over: the incoming summary
  // replaces the old one and the empty thumbnail path stays empty.
  EXPECT_EQ(v.summary, "incoming summary");
  EXPECT_EQ(v.thumb_rel, "");
  EXPECT_EQ(v.parent_ids, (std::vector<std::string>{"v0"}));

  // The incoming marks win when it has them; an older entry without a title leaves none.
  LocalHistoryVersion marked = appended_test_version("v2", 250);
  marked.note = "new note";
  marked.tags = {"final"};
  marked.milestone_title = "Final";
  local_history_upsert_version(doc, marked);
  EXPECT_EQ(doc.versions[2].note, "new note");
  EXPECT_EQ(doc.versions[2].tags, (std::vector<std::string>{"final"}));
  EXPECT_EQ(doc.versions[2].milestone_title, "Final");
  // This version has an empty title and no note of its own, so "Final" and "new note" from the
  // previous upsert must survive a second one.
  LocalHistoryVersion untitled = appended_test_version("v2", 260);
  untitled.milestone_title = "";
  local_history_upsert_version(doc, untitled);
  EXPECT_EQ(doc.versions[2].milestone_title, "Final");
  EXPECT_EQ(doc.versions[2].note, "new note");
  // The pin is inherited, not set by the upsert: neither entry of v2 was pinned.
  EXPECT_FALSE(doc.versions[2].pinned);
  LocalHistoryVersion blank_title = appended_test_version("v0", 60);
  blank_title.milestone_title = " ";
  local_history_upsert_version(doc, blank_title);
  // With no older title to fall back on, the blank one becomes absent and is not stored as a
  // space.
  EXPECT_EQ(doc.versions[0].milestone_title, std::nullopt);

  // An unknown id goes to the end whatever its time: 1 is the oldest here and the order is not
  // touched. Sorting is a separate step for the caller.
  local_history_upsert_version(doc, appended_test_version("v9", 1));
  ASSERT_EQ(doc.versions.size(), 4u);
  EXPECT_EQ(doc.versions[3].id, "v9");
}

TEST_F(AppendVersion, PatchedParentsAreTrimmedWithoutBlanksSelfOrRepeats) {
  // v1 and v0 are stored as well, because a patch naming a parent that the document lacks is
  // refused.
  store({appended_test_version("v2", 300, {"v1"}), appended_test_version("v1", 200), appended_test_version("v0", 100)});
  VersionPatch p;
  // Each id is trimmed before it is compared. " v1 " is kept as v1, the blanks go, "v2" and " v2 "
  // are the version itself, and the second v1 and " v0" are repeats. What is left is v1, v0 in the
  // order of first appearance.
  p.parent_ids = std::vector<std::string>{" v1 ", "", "v2", "  ", "v1", "v0", " v0", " v2 "};
  auto patched = patch("v2", p);
  ASSERT_TRUE(patched.ok()) << patched.error().message;
  const std::vector<std::string> want{"v1", "v0"};
  EXPECT_EQ(patched->parent_ids, want);
  EXPECT_EQ(stored_version(stored(), "v2")->parent_ids, want);

  // A list in which nothing survives still replaces the old parents, leaving the version without
  // any. A blank list is thus not the same as a patch without parents.
  p.parent_ids = std::vector<std::string>{" ", "v2"};
  ASSERT_TRUE(patch("v2", p).ok());
  EXPECT_TRUE(stored_version(stored(), "v2")->parent_ids.empty());
}

TEST_F(AppendVersion, PatchCasesOfBranchKindSummaryAndOperations) {
  file_ = "clip.bin";  // a file whose versions get no inferred operations when saved
  // The base has a value in each patched field, so a row shows at once whether its patch kept,
  // replaced or removed it.
  LocalHistoryVersion base = appended_test_version("v1", 100);
  base.branch_id = "main";
  base.commit_kind = "snapshot";
  base.summary = "before";
  base.semantic_operations = SemanticOperations{nlohmann::json{{"opType", "old"}}};
  LocalHistoryVersion annotated = appended_test_version("v2", 200, {"v1"});
  // The annotation makes this version's summary a derived value, which the last row uses to show
  // that a patched summary does not hold against it.
  annotated.annotations = {{"ann_1", 5, "annotated note", {}}};
  annotated.note = "annotated note";

  struct Case {
    std::string name, id;
    VersionPatch patch;
    // What the version should hold after the patch; an absent value means the field must be gone,
    // not empty.
    std::optional<std::string> branch, kind, summary;
    std::optional<SemanticOperations> ops;
  };
  const SemanticOperations old_ops{nlohmann::json{{"opType", "old"}}};
  const SemanticOperations one_op{nlohmann::json{{"opType", "text_change"}}};
  // Blank input has different effects by field: a blank branch or commit kind is ignored, a blank
  // summary removes the summary, and an empty operation list removes the operations. A list whose
  // entries are all rejected ends the same way as an empty one.
  const Case cases[] = {
      {"nothing given", "v1", {}, "main", "snapshot", "before", old_ops},
      {"branch trimmed", "v1", {.branch_id = " take/a "}, "take/a", "snapshot", "before", old_ops},
      {"blank branch ignored", "v1", {.branch_id = "  "}, "main", "snapshot", "before", old_ops},
      {"any commit kind", "v1", {.commit_kind = " merge "}, "main", "merge", "before", old_ops},
      {"blank commit kind ignored", "v1", {.commit_kind = ""}, "main", "snapshot", "before", old_ops},
      {"summary trimmed", "v1", {.summary = "  new words "}, "main", "snapshot", "new words", old_ops},
      {"blank summary removes it", "v1", {.summary = " "}, "main", "snapshot", std::nullopt, old_ops},
      {"empty operations remove them", "v1", {.semantic_operations = SemanticOperations{}}, "main", "snapshot",
       "before", std::nullopt},
      {"operations bounded to objects", "v1",
       {.semantic_operations = SemanticOperations{nlohmann::json(1), one_op[0], nlohmann::json("x")}}, "main",
       "snapshot", "before", one_op},
      {"nothing survives the bound", "v1", {.semantic_operations = SemanticOperations{nlohmann::json(1)}}, "main",
       "snapshot", "before", std::nullopt},
      {"an annotated version's summary is its newest note", "v2", {.summary = "ignored"}, "main", "snapshot",
       "annotated note", std::nullopt},
  };
  for (const Case& c : cases) {
    // Stored afresh for each row, so no row sees the result of an earlier patch.
    store({annotated, base});
    auto patched = patch(c.id, c.patch);
    ASSERT_TRUE(patched.ok()) << c.name << ": " << patched.error().message;
    // Kept in a variable because on_disk points into it for the rest of the loop body.
    const LocalHistory doc = stored();
    const LocalHistoryVersion* on_disk = stored_version(doc, c.id);
    ASSERT_NE(on_disk, nullptr) << c.name;
    // The cast gives both pointers the same const type, which the braced list needs to deduce its
    // element type.
    for (const LocalHistoryVersion* v : {static_cast<const LocalHistoryVersion*>(&*patched), on_disk}) {
      EXPECT_EQ(v->branch_id, c.branch) << c.name;
      EXPECT_EQ(v->commit_kind, c.kind) << c.name;
      EXPECT_EQ(v->summary, c.summary) << c.name;
      EXPECT_EQ(v->semantic_operations, c.ops) << c.name;
    }
  }
  EXPECT_TRUE(archive_->indexed.empty());
}

TEST_F(AppendVersion, PatchFailuresWriteNothing) {
  store({appended_test_version("v1", 100)});
  const DiskStamp before = disk_stamp_of(doc_path());
  VersionPatch p;
  p.summary = "x";
  // Ids are matched whole and exactly: blanks, another case, an empty id and a mere prefix all
  // miss.
  for (const std::string id : {" v1", "v1 ", "V1", "", "v"}) {
    auto patched = patch(id, p);
    ASSERT_FALSE(patched.ok()) << id;
    EXPECT_EQ(patched.error().message, "version_not_found") << id;
  }
  VersionPatch to_ghost;
  // No version has this id, so the patched document would point to a parent it does not hold. The
  // refusal comes from the step that saves the document, and the file keeps its old state.
  to_ghost.parent_ids = std::vector<std::string>{"ghost"};
  auto refused = patch("v1", to_ghost);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message.starts_with("refusing to persist local history: ")) << refused.error().message;
  // One stamp covers all six failed patches, as none of them may touch the file.
  EXPECT_EQ(disk_stamp_of(doc_path()), before);

  // Appending creates a missing document, but patching does not: the error says that the history
  // is absent, and no file is left behind.
  auto missing = history_version_patch_core(*state_, drive_, "other.psd", "v1", p, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(local_history_is_absent(missing.error()));
  EXPECT_FALSE(fs::exists(*history_rel_to_abs(history_root(data_.path()), local_history_rel_path(drive_, "other.psd"))));
}

// Putting a version in newest first leaves the document exactly as an upsert followed by
// the sort does: a new version in its place among older and newer ones (after those of
// the same time), an existing one merged, and a document not in order sorted.
TEST(HistoryVersionUpsert, NewestFirstLeavesWhatTheUpsertAndTheSortLeave) {
  // Gives the versions the ids o0, o1 and so on in the order of the times passed. It does not
  // sort, which lets the last case build a document that is out of order.
  const auto newest_first = [](std::vector<uint64_t> times) {
    LocalHistory doc = new_local_history("d", "f.psd");
    for (size_t i = 0; i < times.size(); ++i) doc.versions.push_back(appended_test_version("o" + std::to_string(i), times[i]));
    return doc;
  };
  struct Case {
    const char* what;
    LocalHistory doc;
    LocalHistoryVersion version;
  };
  // Version o1 moves from 200 to 500 and so from the middle to the front. Its empty note must take
  // over "kept" from the old entry, so merging and moving are tested in one step.
  LocalHistoryVersion marked_again = appended_test_version("o1", 500);
  marked_again.note = "";
  LocalHistory marked = newest_first({300, 200, 100});
  marked.versions[1].note = "kept";
  // In the case of equal times, 300, 200, 200, 100 with a new 200, the new version belongs at
  // index 3, behind both older entries of that time.
  const Case cases[] = {
      {"into an empty document", newest_first({}), appended_test_version("n", 10)},
      {"a new newest version", newest_first({300, 200, 100}), appended_test_version("n", 400)},
      {"a version between older and newer ones", newest_first({300, 200, 100}), appended_test_version("n", 150)},
      {"a version older than all", newest_first({300, 200, 100}), appended_test_version("n", 50)},
      {"after the versions of its own time", newest_first({300, 200, 200, 100}), appended_test_version("n", 200)},
      {"an existing id merged and moved", marked, marked_again},
      {"a document not newest first", newest_first({100, 300, 200}), appended_test_version("n", 250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both ways start from their own copy of the same document. The expected one is made by the
    // plain upsert and the sort, so no order has to be written out by hand and a change to the
    // merge rules applies to both.
    LocalHistory expected = c.doc;
    local_history_upsert_version(expected, c.version);
    versions_sort_newest_first(expected.versions);
    LocalHistory got = c.doc;
    local_history_upsert_version_newest_first(got, c.version);
    // Whole documents are compared, so a difference in any compared field fails, not just one in
    // the order of ids.
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace kelvo::history
