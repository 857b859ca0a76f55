// A document's print stands for the document a save compares with: the changes found
// between two prints are those found between the two documents, for every kind of
// change a save makes, and a write handle saving through prints (its own, or those kept
// with a kept document) leaves on disk exactly what a save of the whole document would.
#include "history/documents/document_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/kept_documents.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

LocalHistoryVersion version_at(const std::string& id, uint64_t ts) {
  LocalHistoryVersion v;
  v.id = id;
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.snapshot_rel = "History/local/d/f/" + id + ".bin";
  v.thumb_rel = "History/local/d/f/" + id + ".thumb.png";
  v.parent_ids = {};
  return v;
}

// Versions v0 (oldest) .. v<n-1>, newest first, each the parent of the next.
LocalHistory chain_of(size_t n) {
  LocalHistory doc = new_local_history("d", "f.psd");
  for (size_t i = n; i-- > 0;) {
    LocalHistoryVersion v = version_at("v" + std::to_string(i), 1000 + i * 60000);
    if (i > 0) v.parent_ids = {"v" + std::to_string(i - 1)};
    doc.versions.push_back(std::move(v));
  }
  return doc;
}

// Takes the k-th version out of a chain, its child given its parents.
void remove_at(LocalHistory& d, size_t k) {
  if (k > 0) d.versions[k - 1].parent_ids = d.versions[k].parent_ids;
  d.versions.erase(d.versions.begin() + static_cast<std::ptrdiff_t>(k));
}

// Every kind of change a save makes to a document's versions (and one to its fields).
struct Change {
  std::string what;
  std::function<void(LocalHistory&)> edit;
};

std::vector<Change> changes_table() {
  return {
      {"nothing", [](LocalHistory&) {}},
      {"appended in front",
       [](LocalHistory& d) {
         LocalHistoryVersion v = version_at("new", 9'000'000);
         v.parent_ids = {d.versions.front().id};
         d.versions.insert(d.versions.begin(), std::move(v));
       }},
      {"appended at the end", [](LocalHistory& d) { d.versions.push_back(version_at("late", 1)); }},
      {"annotated",
       [](LocalHistory& d) {
         d.versions[2].note = "보낸 시안";
         d.versions[2].annotations.push_back({"ann_1", 5, "보낸 시안", {"print"}});
       }},
      {"tagged", [](LocalHistory& d) { d.versions[1].tags = {"blue"}; }},
      {"pruned, the oldest two",
       [](LocalHistory& d) {
         d.versions.resize(d.versions.size() - 2);
         d.versions.back().parent_ids.clear();
       }},
      {"re-pointed parent", [](LocalHistory& d) { d.versions[1].parent_ids = {d.versions.back().id}; }},
      {"parent dropped", [](LocalHistory& d) { d.versions[1].parent_ids.clear(); }},
      {"reordered", [](LocalHistory& d) { std::swap(d.versions[1], d.versions[3]); }},
      {"protected", [](LocalHistory& d) { d.versions[3].pinned = true; }},
      {"made a milestone",
       [](LocalHistory& d) {
         d.versions[3].is_milestone = true;
         d.versions[3].milestone_title = std::string("Sent to printer");
       }},
      {"removed from the middle", [](LocalHistory& d) { remove_at(d, 2); }},
      {"a thumbnail replaced", [](LocalHistory& d) { d.versions[0].thumb_rel += ".2"; }},
      {"moved to a pool", [](LocalHistory& d) { d.versions[4].storage_pool_id = std::string("pool_a"); }},
      {"a hash learnt", [](LocalHistory& d) { d.versions[4].content_hash = std::string(64, 'a'); }},
      {"a cloud state set", [](LocalHistory& d) { d.versions[0].cloud_upload_state = std::string("synced"); }},
      {"semantic operations recorded",
       [](LocalHistory& d) {
         d.versions[0].semantic_operations = SemanticOperations{nlohmann::json{{"op", "layer_added"}, {"n", 2}}};
       }},
      {"semantic operations changed inside",
       [](LocalHistory& d) {
         d.versions[0].semantic_operations = SemanticOperations{nlohmann::json{{"op", "layer_added"}, {"n", 3}}};
       }},
      {"a kept id listed twice", [](LocalHistory& d) { d.versions.push_back(d.versions[1]); }},
      {"the active branch and a branch title",
       [](LocalHistory& d) {
         d.active_branch_id = "take/blue";
         d.branches.push_back({"take/blue", "take", std::nullopt, std::nullopt, std::string("파랑"), std::nullopt});
       }},
      {"one removed, one added, one annotated",
       [](LocalHistory& d) {
         remove_at(d, 4);
         d.versions[1].note = "ok";
         d.versions.insert(d.versions.begin(), version_at("new", 9'000'000));
       }},
  };
}

void expect_same_changes(const HistoryDocumentChanges& got, const HistoryDocumentChanges& want) {
  EXPECT_EQ(got.written_version_ids, want.written_version_ids);
  EXPECT_EQ(got.removed_version_ids, want.removed_version_ids);
  EXPECT_EQ(got.stored_files_released, want.stored_files_released);
}

TEST(HistoryDocumentPrint, ChangesBetweenPrintsAreThoseBetweenTheDocuments) {
  LocalHistory base = chain_of(8);
  base.versions[5].semantic_operations = SemanticOperations{nlohmann::json{{"op", "layer_added"}, {"n", 2}}};
  for (const Change& change : changes_table()) {
    SCOPED_TRACE(change.what);
    LocalHistory after = base;
    change.edit(after);
    const HistoryDocumentPrint before_print = HistoryDocumentPrint::of(base);
    const HistoryDocumentPrint after_print = HistoryDocumentPrint::of(after);
    expect_same_changes(history_document_changes(before_print, after_print), history_document_changes(base, after));
    EXPECT_EQ(before_print.matches(after), base == after);
    EXPECT_TRUE(after_print.matches(after));
  }
  // The loaded document listed an id twice: the first entry counts, as for documents.
  LocalHistory twice = chain_of(3);
  twice.versions.push_back(twice.versions[0]);
  twice.versions.back().note = "second";
  LocalHistory saved = twice;
  saved.versions.pop_back();
  expect_same_changes(history_document_changes(HistoryDocumentPrint::of(twice), HistoryDocumentPrint::of(saved)),
                      history_document_changes(twice, saved));
  // A document of nothing against a whole one: every version written.
  expect_same_changes(history_document_changes(HistoryDocumentPrint{}, HistoryDocumentPrint::of(base)),
                      history_document_changes(LocalHistory{}, base));
}

TEST(HistoryDocumentPrint, EveryFieldOfAVersionMovesItsDigest) {
  const LocalHistoryVersion base = version_at("v", 1000);
  std::string scratch;
  const HistoryVersionPrint was = history_version_print(base, scratch);
  const std::vector<std::function<void(LocalHistoryVersion&)>> edits = {
      [](LocalHistoryVersion& v) { v.id = "w"; },
      [](LocalHistoryVersion& v) { v.timestamp_ms += 1; },
      [](LocalHistoryVersion& v) { v.saved_at_ms = 5; },
      [](LocalHistoryVersion& v) { v.reason = "auto_saved"; },
      [](LocalHistoryVersion& v) { v.size_bytes = 9; },
      [](LocalHistoryVersion& v) { v.reason_label = "저장"; },
      [](LocalHistoryVersion& v) { v.risk_detail = "r"; },
      [](LocalHistoryVersion& v) { v.note = "n"; },
      [](LocalHistoryVersion& v) { v.tags = {""}; },
      [](LocalHistoryVersion& v) { v.fonts_snapshot = std::vector<std::string>{}; },
      [](LocalHistoryVersion& v) { v.linked_assets = std::vector<LinkedAssetInfo>{{"/a.png", std::nullopt}}; },
      [](LocalHistoryVersion& v) { v.cloud_version_id = std::string("c"); },
      [](LocalHistoryVersion& v) { v.source = std::string("cloud"); },
      [](LocalHistoryVersion& v) { v.branch_id = std::string("main"); },
      [](LocalHistoryVersion& v) { v.commit_kind = std::string("delta"); },
      [](LocalHistoryVersion& v) { v.semantic_mode = std::string("none"); },
      [](LocalHistoryVersion& v) { v.summary = std::string("s"); },
      [](LocalHistoryVersion& v) { v.change_summary = std::string("s"); },
      [](LocalHistoryVersion& v) { v.ai_summary = std::string("s"); },
      [](LocalHistoryVersion& v) { v.parent_ids = {"p"}; },
      // Where one string ends and the next begins counts.
      [](LocalHistoryVersion& v) {
        v.note = v.thumb_rel.substr(0, 3);
        v.thumb_rel = v.thumb_rel.substr(3);
      },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE("edit " + std::to_string(i));
    LocalHistoryVersion changed = base;
    edits[i](changed);
    EXPECT_NE(history_version_print(changed, scratch).record, was.record);
  }
  EXPECT_EQ(history_version_print(base, scratch), was) << "the same record, the same digests";
}

// Saves through write handles, with the kept documents installed (the handle's print of
// what it saved, or the one kept with the document) and without them (the print taken
// of the document parsed), with the saves going to the journal: each leaves on disk the
// document edited and normalised, and tells the archive what the whole comparison finds.
class PrintedSaves : public testing::StoredVersionsTest, public ::testing::WithParamInterface<bool> {
 protected:
  PrintedSaves() {
    file_ = "art/poster.psd";
    history_journal_set_min_versions_for_testing(4);
    if (GetParam())
      state_->services->provide<KeptHistoryDocuments>(std::make_shared<KeptHistoryDocuments>(
          KeptHistoryDocuments::Limits{.min_versions = 1, .max_documents = 4, .max_versions = 1000}));
  }
  ~PrintedSaves() override { history_journal_set_min_versions_for_testing(0); }

  LocalHistory fresh_load() const {
    auto loaded = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : LocalHistory{};
  }
};

TEST_P(PrintedSaves, EachChangeReachesTheDiskAndTheArchiveAsAWholeComparisonFindsIt) {
  LocalHistory first = chain_of(8);
  first.drive_id = drive_;
  first.file_name = file_;
  save(first);
  const std::filesystem::path journal =
      history_journal_path(in_root(primary(), local_history_rel_path(drive_, file_)));
  for (const Change& change : changes_table()) {
    SCOPED_TRACE(change.what);
    const LocalHistory before = fresh_load();
    LocalHistory expected = before;
    change.edit(expected);
    if (local_history_validate_parent_graph(expected.versions)) continue;  // refused alike
    local_history_normalize(expected);
    std::optional<IoResult<HistoryDocumentChanges>> saved;
    {
      auto opened = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
      ASSERT_TRUE(opened.ok());
      change.edit(opened->edit());
      saved.emplace(opened->commit(config_));
    }  // the handle ends (and gives its document back when the store is installed)
    IoResult<HistoryDocumentChanges>& committed = *saved;
    ASSERT_TRUE(committed.ok()) << committed.error().message;
    const LocalHistory after = fresh_load();
    EXPECT_EQ(after, expected);
    const HistoryDocumentChanges whole = history_document_changes(before, after);
    if (before == after) {
      EXPECT_TRUE(committed->written_version_ids.empty() && committed->removed_version_ids.empty());
    } else {
      expect_same_changes(*committed, whole);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(journal)) << "the saves went to the journal";
}

INSTANTIATE_TEST_SUITE_P(KeptOrParsed, PrintedSaves, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "Parsed"; });

}  // namespace
}  // namespace kelvo::history
