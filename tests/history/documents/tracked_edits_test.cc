// A write handle's tracked edits (file_history.h) save what the whole passes save: the
// passes over only the added versions (normalisation, the parent check, the print and
// the changes, retention) give the whole passes' results on generated documents, and
// saves through tracked handles leave on disk, and tell the archive, what a whole save
// of the same edits does. The tracking ends where it cannot vouch for the document.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_print.h"
#include "history/documents/file_history.h"
#include "history/documents/kept_documents.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_append.h"
#include "history/versions/version_retention.h"
#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

// A generator of the raw versions and documents saves meet.
class Maker {
 public:
  explicit Maker(uint32_t seed) : rng_(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  std::optional<std::string> branch() {
    static const std::vector<std::optional<std::string>> kBranches = {
        std::nullopt, std::string("main"), std::string(" main "), std::string("MAIN"), std::string("take/blue"),
        std::string("experiment 2"), std::string("  "), std::string("take/blue ")};
    return kBranches[below(kBranches.size())];
  }

  // A version as a capture or an older build might leave it: defaults missing, a blank
  // summary, a milestone title repeating the note, semantic fields unset.
  LocalHistoryVersion raw_version(std::string id, uint64_t ts) {
    LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts;
    v.reason = chance(30) ? "manual_backup" : "auto_saved";
    v.snapshot_rel = "History/local/d/f/" + v.id + (chance(30) ? ".manifest.json" : ".psd");
    v.branch_id = branch();
    if (chance(30)) v.commit_kind = std::string(chance(50) ? "delta" : "snapshot");
    if (chance(30)) v.semantic_mode = std::string("none");
    if (chance(20)) v.summary = std::string(chance(50) ? "   " : "레이어 추가");
    if (chance(20)) {
      v.note = "보낸 시안";
      if (chance(50)) v.milestone_title = std::string(" 보낸 시안 ");
      v.is_milestone = chance(50);
    }
    v.pinned = chance(5);
    return v;
  }

  // A document as a save leaves it: `n` versions newest first (equal times now and
  // then), each naming an older one as its parent or none, normalised.
  LocalHistory saved_document(size_t n) {
    LocalHistory doc = new_local_history("drive_1", chance(50) ? "art/poster.psd" : "notes/plan.md");
    uint64_t ts = 10'000'000;
    for (size_t i = 0; i < n; ++i) {
      doc.versions.push_back(raw_version("v" + std::to_string(i), ts));
      ts -= chance(10) ? 0 : 60'000;
    }
    for (size_t i = 0; i + 1 < n; ++i) {
      if (chance(80)) doc.versions[i].parent_ids = {doc.versions[i + 1 + below(n - i - 1)].id};
    }
    if (chance(30)) doc.active_branch_id = branch();
    local_history_normalize(doc);
    return doc;
  }

  std::mt19937 rng_;
};

// One save as the capture makes it: the handle normalises, maybe sets the active
// branch, adds a version; the document and the changes a whole save of the same edits
// from `before` gives.
struct OneSave {
  LocalHistoryVersion version;
  std::optional<std::string> active;
  LocalHistory expected;
};

OneSave one_save(Maker& make, const LocalHistory& before, const std::string& id, uint64_t ts) {
  OneSave out;
  out.version = make.raw_version(id, ts);
  if (make.chance(70) && !before.versions.empty()) out.version.parent_ids = {before.versions.front().id};
  if (make.chance(30)) out.active = std::string("take/blue");
  out.expected = before;
  local_history_normalize(out.expected);
  if (out.active) out.expected.active_branch_id = out.active;
  local_history_upsert_version_newest_first(out.expected, out.version);
  local_history_normalize(out.expected);
  return out;
}

struct Added {
  LocalHistory doc;
  std::vector<size_t> at;  // ascending
};

// `saved` with up to three raw versions inserted anywhere, their parents any version,
// another added one, a missing id or their own; with `duplicate`, one of them takes an
// id the document has. Its fields now and then changed too.
Added with_added_versions(Maker& make, const LocalHistory& saved, bool duplicate) {
  Added out{saved, {}};
  const size_t k = make.below(4);
  std::vector<std::string> ids;
  for (size_t j = 0; j < k; ++j) {
    const size_t at = make.below(out.doc.versions.size() + 1);
    std::string id = "new" + std::to_string(j);
    if (duplicate && j == 0 && !saved.versions.empty()) id = saved.versions[make.below(saved.versions.size())].id;
    LocalHistoryVersion v = make.raw_version(id, 10'000'000 + 60'000 * (j + 1));
    const size_t pick = make.below(10);
    if (pick < 5 && !saved.versions.empty()) v.parent_ids = {saved.versions[make.below(saved.versions.size())].id};
    if (pick == 5 && !ids.empty()) v.parent_ids = {ids[make.below(ids.size())]};
    if (pick == 6) v.parent_ids = {"gone"};
    if (pick == 7) v.parent_ids = {v.id};
    if (pick == 8) v.parent_ids = {"  "};
    ids.push_back(v.id);
    for (size_t& p : out.at) {
      if (p >= at) ++p;
    }
    out.at.push_back(at);
    out.doc.versions.insert(out.doc.versions.begin() + static_cast<std::ptrdiff_t>(at), std::move(v));
  }
  std::sort(out.at.begin(), out.at.end());
  if (make.chance(30)) out.doc.active_branch_id = make.branch();
  if (make.chance(10)) out.doc.thumb_frame_w = 1200;
  return out;
}

TEST(TrackedEdits, PassesOverTheAddedVersionsGiveTheWholePassesResults) {
  for (uint32_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    Maker make(seed);
    const LocalHistory saved = make.saved_document(make.below(40));
    ASSERT_FALSE(local_history_validate_parent_graph(saved.versions));
    const bool duplicate = make.chance(15);
    const Added added = with_added_versions(make, saved, duplicate);

    LocalHistory whole = added.doc;
    local_history_normalize(whole);
    LocalHistory part = added.doc;
    local_history_normalize_versions_at(part, added.at);
    // The parent check, on the same versions.
    EXPECT_EQ(local_history_validate_added_versions(whole.versions, added.at),
              local_history_validate_parent_graph(whole.versions));
    if (duplicate) continue;  // the ids are unique only without it (the handle never adds one twice)
    EXPECT_EQ(part, whole);

    // The print and the changes, from the saved document's print.
    const HistoryDocumentPrint before = HistoryDocumentPrint::of(saved);
    const HistoryDocumentPrint all = HistoryDocumentPrint::of(whole);
    const std::optional<HistoryDocumentPrint> only = HistoryDocumentPrint::with_added(before, whole, added.at);
    ASSERT_TRUE(only.has_value());
    ASSERT_EQ(only->size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(only->id(i), all.id(i));
      EXPECT_EQ(only->at(i), all.at(i));
    }
    EXPECT_TRUE(only->matches(whole));
    const HistoryDocumentChanges want = history_document_changes(before, all);
    const HistoryDocumentChanges got = history_document_changes_of_added(whole, added.at);
    EXPECT_EQ(got.written_version_ids, want.written_version_ids);
    EXPECT_EQ(got.removed_version_ids, want.removed_version_ids);
    EXPECT_EQ(got.stored_files_released, want.stored_files_released);
  }
}

TEST(TrackedEdits, APrintOfOtherVersionsIsNotTakenForTheDocuments) {
  Maker make(7);
  const LocalHistory saved = make.saved_document(6);
  const HistoryDocumentPrint before = HistoryDocumentPrint::of(saved);
  LocalHistory changed = saved;
  changed.versions[2].id = "renamed";
  EXPECT_FALSE(HistoryDocumentPrint::with_added(before, changed, std::vector<size_t>{}).has_value());
  LocalHistory swapped = saved;
  std::swap(swapped.versions[1], swapped.versions[3]);
  EXPECT_FALSE(HistoryDocumentPrint::with_added(before, swapped, std::vector<size_t>{}).has_value());
  LocalHistory one_more = saved;
  one_more.versions.push_back(make.raw_version("late", 1));
  EXPECT_FALSE(HistoryDocumentPrint::with_added(before, one_more, std::vector<size_t>{}).has_value());
  EXPECT_TRUE(HistoryDocumentPrint::with_added(before, one_more, std::vector<size_t>{6}).has_value());
}

TEST(TrackedEdits, RetentionThatKeepsEveryVersionKeepsTheListAsItIs) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    Maker make(seed);
    const size_t n = make.below(60);
    std::vector<LocalHistoryVersion> versions;
    const uint64_t now = 100'000'000;
    uint64_t ts = now + 1000;
    for (size_t i = 0; i < n; ++i) {
      versions.push_back(make.raw_version("v" + std::to_string(i), ts));
      ts -= make.chance(20) ? 0 : make.below(4) * 600'000;
    }
    RetentionSettings settings;
    settings.cap = make.chance(40) ? 0 : static_cast<uint32_t>(10 + make.below(60));
    settings.tiered = make.chance(30);
    settings.tier1_max = static_cast<uint32_t>(1 + make.below(5));
    settings.tier2_max = static_cast<uint32_t>(1 + make.below(5));
    const std::string keep = n == 0 ? "" : versions[make.below(n)].id;
    const std::vector<LocalHistoryVersion> kept = retention_apply(versions, settings, now, keep);
    if (retention_keeps_every_version(settings, n)) {
      EXPECT_EQ(kept, versions);
    }
  }
}

// Saves through write handles with the kept documents installed, as the capture makes
// them: each handle after the first takes the document as saved and tracks its edits.
class TrackedSaves : public testing::StoredVersionsTest {
 protected:
  TrackedSaves() {
    file_ = "art/poster.psd";
    history_journal_set_min_versions_for_testing(4);
    state_->services->provide<KeptHistoryDocuments>(std::make_shared<KeptHistoryDocuments>(
        KeptHistoryDocuments::Limits{.min_versions = 1, .max_documents = 4, .max_versions = 1000}));
  }
  ~TrackedSaves() override { history_journal_set_min_versions_for_testing(0); }

  LocalHistory fresh_load() const {
    auto loaded = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : LocalHistory{};
  }
  IoResult<FileHistory> open() { return FileHistory::open_for_write(*state_, drive_, FileKey::of(file_)); }
  // A save through a handle that parsed the document (or took it as saved): the next
  // handle takes what it saved, as saved.
  void prime(const std::string& id, uint64_t ts) {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    opened->upsert_version_newest_first(Maker(1).raw_version(id, ts));
    ASSERT_TRUE(opened->commit(config_).ok());
  }
};

TEST_F(TrackedSaves, EachTrackedSaveLeavesWhatAWholeSaveOfTheSameEditsLeaves) {
  Maker make(11);
  LocalHistory first = make.saved_document(8);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  for (size_t round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const LocalHistory before = fresh_load();
    LocalHistoryVersion v = make.raw_version("added_" + std::to_string(round), 20'000'000 + round * 60'000);
    if (make.chance(70)) v.parent_ids = {before.versions.front().id};
    const std::optional<std::string> active = make.chance(30) ? std::optional<std::string>("take/blue") : std::nullopt;
    LocalHistory expected = before;
    local_history_normalize(expected);
    if (active) expected.active_branch_id = active;
    local_history_upsert_version_newest_first(expected, v);
    local_history_normalize(expected);

    std::optional<IoResult<HistoryDocumentChanges>> saved;
    {
      auto opened = open();
      ASSERT_TRUE(opened.ok());
      // The first handle parsed the document; every later one took it as saved.
      EXPECT_EQ(opened->edits_tracked(), round > 0);
      opened->normalize();
      if (active) opened->edit_fields([&](LocalHistory& fields) { fields.active_branch_id = active; });
      opened->upsert_version_newest_first(v);
      EXPECT_EQ(opened->edits_tracked(), round > 0);
      saved.emplace(opened->commit(config_));
      EXPECT_TRUE(opened->edits_tracked()) << "as saved after its commit";
    }
    ASSERT_TRUE(saved->ok()) << saved->error().message;
    const LocalHistory after = fresh_load();
    EXPECT_EQ(after, expected);
    const HistoryDocumentChanges whole = history_document_changes(before, after);
    EXPECT_EQ((*saved)->written_version_ids, whole.written_version_ids);
    EXPECT_EQ((*saved)->removed_version_ids, whole.removed_version_ids);
    EXPECT_EQ((*saved)->stored_files_released, whole.stored_files_released);
  }
}

// A save in a running process puts its version at the front of the kept document
// without moving the versions already there (a long history's save would otherwise
// move every version each time), and saves what a whole save saves.
TEST_F(TrackedSaves, ASaveOfAKeptDocumentMovesNoneOfTheVersionsAlreadyThere) {
  Maker make(17);
  LocalHistory first = make.saved_document(150);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  prime("primed", 30'000'000);  // parsed once; kept as saved from then on
  for (size_t round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    LocalHistory expected = fresh_load();
    const LocalHistoryVersion v = make.raw_version("next_" + std::to_string(round), 31'000'000 + round * 60'000);
    local_history_upsert_version_newest_first(expected, v);
    local_history_normalize(expected);
    {
      auto opened = open();
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened->edits_tracked());
      const LocalHistoryVersion* front = &opened->doc().versions.front();
      const LocalHistoryVersion* back = &opened->doc().versions.back();
      const size_t count = opened->doc().versions.size();
      opened->upsert_version_newest_first(v);
      ASSERT_EQ(opened->doc().versions.size(), count + 1);
      EXPECT_EQ(opened->doc().versions.front().id, v.id);
      if (round > 0) {  // the first insert may make the room the later ones use
        EXPECT_EQ(&opened->doc().versions[1], front) << "the newest version already there was moved";
        EXPECT_EQ(&opened->doc().versions.back(), back) << "the oldest version was moved";
      }
      ASSERT_TRUE(opened->commit(config_).ok());
    }
    EXPECT_EQ(fresh_load(), expected);
  }
}

TEST_F(TrackedSaves, AnEditOutsideTheTrackedCallsIsSavedWhole) {
  Maker make(12);
  LocalHistory first = make.saved_document(6);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  prime("primer", 25'000'000);
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->edits_tracked());
  opened->upsert_version_newest_first(make.raw_version("added", 30'000'000));
  // An older version changed in place: the handle can no longer tell what changed.
  opened->edit().versions.back().size_bytes = 4242;
  EXPECT_FALSE(opened->edits_tracked());
  auto saved = opened->commit(config_);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->written_version_ids.size(), 2u);

  const LocalHistory after = fresh_load();
  EXPECT_EQ(after.versions.back().size_bytes, 4242u);
  EXPECT_EQ(after.versions.front().id, "added");
}

TEST_F(TrackedSaves, AnAddedVersionWithABrokenParentIsRefusedAsByTheWholeCheck) {
  Maker make(13);
  LocalHistory first = make.saved_document(6);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  uint64_t primed_at = 25'000'000;
  for (const std::string parent : {"missing", "itself"}) {
    SCOPED_TRACE(parent);
    prime("primer_" + parent, primed_at += 1000);
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->edits_tracked());
    LocalHistoryVersion v = make.raw_version("broken", 30'000'000);
    v.parent_ids = {parent == "itself" ? v.id : parent};
    opened->upsert_version_newest_first(v);
    ASSERT_TRUE(opened->edits_tracked());
    auto saved = opened->commit(config_);
    ASSERT_FALSE(saved.ok());
    LocalHistory whole = opened->doc();
    EXPECT_NE(saved.error().message.find(*local_history_validate_parent_graph(whole.versions)), std::string::npos)
        << saved.error().message;
  }
  for (const LocalHistoryVersion& v : fresh_load().versions) EXPECT_NE(v.id, "broken");
}

TEST_F(TrackedSaves, AVersionTheLoaderWouldCutIsWrittenAgainAsItReadsIt) {
  Maker make(14);
  LocalHistory first = make.saved_document(6);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  prime("primer", 25'000'000);
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->edits_tracked());
    LocalHistoryVersion v = make.raw_version("long", 30'000'000);
    v.reason = std::string(300, 'r');  // the loader keeps 256 bytes
    opened->upsert_version_newest_first(v);
    ASSERT_TRUE(opened->commit(config_).ok());
  }
  // The kept copy is cut as the loader cuts it and so differs from what was written:
  // the next handle does not take it as saved, and its save writes the version again.
  auto opened = open();
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->edits_tracked());
  EXPECT_EQ(opened->doc().versions.front().reason.size(), 256u);
  opened->upsert_version_newest_first(make.raw_version("next", 31'000'000));
  auto saved = opened->commit(config_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->written_version_ids, (std::vector<std::string>{"next", "long"}));
  EXPECT_EQ(fresh_load(), opened->doc());
}

// A document fresh from disk, in a process just started (nothing kept in memory, no
// folder known swept): the handle tracks its edits from the load only when the folder's
// marker says a handle's commit saved the document as it is and the loader reads it so.
// Whatever it starts as, its save leaves what a whole save of the same edits leaves.
class FreshFromDisk : public TrackedSaves {
 protected:
  ~FreshFromDisk() override { local_history_forget_swept_for_testing(); }
  void start_a_process() {
    state_->services->provide<KeptHistoryDocuments>(std::make_shared<KeptHistoryDocuments>(
        KeptHistoryDocuments::Limits{.min_versions = 1, .max_documents = 4, .max_versions = 1000}));
    local_history_forget_swept_for_testing();
  }
  std::filesystem::path document() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
};

TEST_F(FreshFromDisk, ADocumentStartsTrackedOnlyWhenItIsAsAHandleSavedIt) {
  struct Case {
    std::string name;
    // After the document was saved by a handle (its marker "as saved"), in the same process.
    std::function<void(Maker&)> then;
    // Whether each of three processes, one after the other, starts tracked.
    std::vector<bool> tracked;
  };
  const std::vector<Case> cases = {
      {"saved by a handle", [](Maker&) {}, {true, true, true}},
      {"saved by a handle tracking its edits", [this](Maker&) { this->prime("tracked", 26'000'000); },
       {true, true, true}},
      {"a version saved that the loader cuts",
       [this](Maker& make) {
         auto opened = this->open();
         ASSERT_TRUE(opened.ok());
         LocalHistoryVersion v = make.raw_version("long", 26'000'000);
         v.reason = std::string(300, 'r');  // the loader keeps 256 bytes
         opened->upsert_version_newest_first(v);
         ASSERT_TRUE(opened->commit(this->config_).ok());
       },
       {false, true, true}},
      {"written by another writer, not normalised, its folder then swept clean",
       [this](Maker&) {
         LocalHistory raw = this->fresh_load();
         raw.versions.front().branch_id = std::string(" take/blue ");  // a save trims it
         raw.versions.back().commit_kind.reset();                       // a save fills it in
         ASSERT_TRUE(history_document_write_whole(this->document(), kit::to_json_pretty(raw), raw.versions.size(),
                                                  Durability::now)
                         .ok());
         // A removal's "clean" speaks for the folder, not for the document.
         history_swept_marker_write_clean(this->document());
       },
       {false, true, true}},
      {"a marker that does not say as saved",
       [this](Maker&) { history_swept_marker_write_clean(this->document()); }, {false, true, true}},
      {"a save that stopped (its marker claimed, dirty)",
       [this](Maker&) {
         const std::optional<HistoryDocumentStamp> stamp = history_document_stamp_at(this->document());
         ASSERT_TRUE(stamp.has_value());
         ASSERT_TRUE(history_swept_marker_claim(this->document(), *stamp).has_value());
       },
       // The next save lists the folder and its removal writes "clean", which does not
       // speak for the document; the save after it does.
       {false, false, true}},
  };
  uint32_t seed = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Maker make(++seed);
    file_ = "art/case" + std::to_string(seed) + ".psd";
    start_a_process();
    LocalHistory first = make.saved_document(8);
    first.drive_id = drive_;
    first.file_name = file_;
    save(first);
    prime("primer", 25'000'000);  // a handle's whole save: its marker says as saved
    c.then(make);
    if (HasFatalFailure()) return;

    // Processes one after the other, each saving once.
    for (size_t process = 0; process < c.tracked.size(); ++process) {
      SCOPED_TRACE(process);
      start_a_process();
      const LocalHistory before = fresh_load();
      const OneSave edit = one_save(make, before, "fresh_" + std::to_string(process), 30'000'000 + process * 60'000);
      std::optional<IoResult<HistoryDocumentChanges>> saved;
      {
        auto opened = open();
        ASSERT_TRUE(opened.ok());
        // A save by a handle leaves its marker as saved: the next process starts tracked.
        EXPECT_EQ(opened->edits_tracked(), c.tracked[process]);
        EXPECT_EQ(opened->doc(), before);
        opened->normalize();
        if (edit.active) opened->edit_fields([&](LocalHistory& fields) { fields.active_branch_id = edit.active; });
        opened->upsert_version_newest_first(edit.version);
        saved.emplace(opened->commit(config_));
      }
      ASSERT_TRUE(saved->ok()) << saved->error().message;
      const LocalHistory after = fresh_load();
      EXPECT_EQ(after, edit.expected);
      const HistoryDocumentChanges whole = history_document_changes(before, after);
      EXPECT_EQ((*saved)->written_version_ids, whole.written_version_ids);
      EXPECT_EQ((*saved)->removed_version_ids, whole.removed_version_ids);
    }
  }
}

// Notes longer than a summary keeps (and one longer than a note keeps), folded into
// annotations by a save: the note and summary a save derives from them are those the
// loader reads back, so each later process takes the document as saved and each save
// writes only its own version.
TEST_F(FreshFromDisk, VersionsWithLongNotesAreSavedAsTheLoaderReadsThem) {
  Maker make(31);
  start_a_process();
  LocalHistory first = make.saved_document(40);
  first.drive_id = drive_;
  first.file_name = file_;
  for (LocalHistoryVersion& v : first.versions) {
    v.annotations.clear();
    v.summary.reset();
    v.note = std::string(3000, 'n');
  }
  first.versions[5].note = std::string(kVersionNoteMaxBytes + 10, 'm');
  const std::string longest = first.versions[5].id;
  const std::string other = first.versions[1].id;
  save(first);
  {
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    opened->normalize();
    opened->upsert_version_newest_first(make.raw_version("primer", 25'000'000));
    ASSERT_TRUE(opened->commit(config_).ok());
  }
  for (size_t process = 0; process < 3; ++process) {
    SCOPED_TRACE(process);
    start_a_process();
    auto opened = open();
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->edits_tracked());
    opened->normalize();
    const std::string id = "fresh_" + std::to_string(process);
    opened->upsert_version_newest_first(make.raw_version(id, 30'000'000 + process * 60'000));
    auto saved = opened->commit(config_);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->written_version_ids, std::vector<std::string>{id})
        << "this save wrote " << saved->written_version_ids.size() << " versions";
  }
  const LocalHistory after = fresh_load();
  const auto find = [&](const std::string& id) {
    auto it = std::find_if(after.versions.begin(), after.versions.end(),
                           [&](const LocalHistoryVersion& v) { return v.id == id; });
    EXPECT_NE(it, after.versions.end()) << id;
    return it == after.versions.end() ? LocalHistoryVersion{} : *it;
  };
  const LocalHistoryVersion cut = find(longest);
  EXPECT_EQ(cut.note.size(), kVersionNoteMaxBytes);
  ASSERT_TRUE(cut.summary.has_value());
  EXPECT_EQ(cut.summary->size(), kVersionSummaryMaxBytes);
  const LocalHistoryVersion kept = find(other);
  EXPECT_EQ(kept.note, std::string(3000, 'n'));
  ASSERT_TRUE(kept.summary.has_value());
  EXPECT_EQ(kept.summary->size(), kVersionSummaryMaxBytes);
}

}  // namespace
}  // namespace kelvo::history
