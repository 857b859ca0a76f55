// A save of a long history known only by its summary (its fields and newest versions,
// the true count) appends its journal line without the versions it does not hold: the
// document the loader then reads is the one the same save by a whole load gives; and
// wherever the summary cannot place the save, nothing is written and the caller is told
// to load the whole document. Real documents, journals and summaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_print.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_append.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kStep = 1000;
constexpr size_t kCount = 60;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SummaryJournalAppendTest : public testing::StoredVersionsTest {
 public:
  SummaryJournalAppendTest() { history_journal_set_min_versions_for_testing(8); }
  ~SummaryJournalAppendTest() override {
    history_journal_set_min_versions_for_testing(0);
    local_history_forget_swept_for_testing();
  }

  fs::path document() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }

  // A long history whose last two saves were a handle's, so that it has a journal and
  // a summary that speaks for it.
  void make_summarised_history() {
    std::vector<LocalHistoryVersion> versions;
    for (size_t i = 0; i < kCount; ++i) {
      const std::string id = "v" + std::to_string(kCount - i);
      versions.push_back(full_version(id, (kCount - i) * kStep, "content " + id));
      if (i == 40) versions.back().branch_id = "take/2";  // a branch not among the held
    }
    save(doc_of(std::move(versions)));
    for (uint64_t i = 1; i <= 2; ++i) {
      local_history_forget_swept_for_testing();
      auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
      ASSERT_TRUE(handle.ok());
      const std::string id = "s" + std::to_string(i);
      handle->upsert_version_newest_first(full_version(id, (kCount + i) * kStep, "content " + id));
      ASSERT_TRUE(handle->commit(config_).ok());
    }
    ASSERT_TRUE(history_summary_read(document()).has_value());
  }

  // The save of `version` into the document known by its summary: what the save of a
  // handle that loaded it whole does to its versions, on the held ones.
  IoResult<bool> append_from_summary(const LocalHistoryVersion& version) {
    std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
    if (!summary) return failure(IoError::from_kind(IoErrorKind::not_found));
    const HistoryDocumentPrint as_loaded = HistoryDocumentPrint::of(summary->newest);
    const size_t hidden = summary->version_count - summary->newest.versions.size();
    LocalHistory partial = std::move(summary->newest);
    local_history_upsert_version_newest_first(partial, version);
    size_t at = 0;
    while (partial.versions[at].id != version.id) ++at;
    const std::vector<size_t> added{at};
    local_history_normalize_versions_at(partial, added);
    const HistoryDocumentChanges changes = history_document_changes_of_added(partial, added);
    return history_journal_append(document(), as_loaded, partial, changes, Durability::now, hidden);
  }

  // The same save by a handle that loads the document whole.
  void save_by_whole_load(const LocalHistoryVersion& version) {
    local_history_forget_swept_for_testing();
    auto handle = FileHistory::open_for_write(*state_, drive_, FileKey::of(file_));
    ASSERT_TRUE(handle.ok());
    handle->upsert_version_newest_first(version);
    ASSERT_TRUE(handle->commit(config_).ok());
  }

  struct Files {
    std::string base, journal;
  };
  Files files() const { return {file_text(document()), file_text(history_journal_path(document()))}; }
  void put_back(const Files& files) const {
    ASSERT_TRUE(write_file_atomic_at(document(), files.base, Durability::now).ok());
    ASSERT_TRUE(write_file_atomic_at(history_journal_path(document()), files.journal, Durability::now).ok());
  }
};

TEST_F(SummaryJournalAppendTest, AVersionAtTheFrontGivesTheDocumentTheWholeLoadsSaveGives) {
  make_summarised_history();
  const Files before = files();
  std::vector<LocalHistoryVersion> added;
  for (uint64_t i = 1; i <= 3; ++i) {
    const std::string id = "f" + std::to_string(i);
    added.push_back(full_version(id, (kCount + 10 + i) * kStep, "content " + id));
  }
  // Three saves from the summary, each summary written again as a save leaves it.
  for (const LocalHistoryVersion& v : added) {
    SCOPED_TRACE(v.id);
    auto appended = append_from_summary(v);
    ASSERT_TRUE(appended.ok());
    ASSERT_TRUE(*appended);
    ASSERT_TRUE(history_summary_write(document(), stored()));
  }
  EXPECT_EQ(file_text(document()), before.base) << "the base is never written";
  const LocalHistory from_summary = stored();
  ASSERT_EQ(from_summary.versions.size(), kCount + 5);
  EXPECT_EQ(from_summary.versions.front().id, "f3");

  put_back(before);
  for (const LocalHistoryVersion& v : added) save_by_whole_load(v);
  EXPECT_EQ(kit::to_json_compact(stored()), kit::to_json_compact(from_summary));
}

TEST_F(SummaryJournalAppendTest, WhatTheSummaryCannotPlaceWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(SummaryJournalAppendTest&)> before;
    uint64_t ts;  // the new version's time
  };
  const std::vector<Case> cases = {
      // Older than every held version: its place is among the versions not held.
      {"older than the held versions", [](SummaryJournalAppendTest&) {}, 5 * kStep + 500},
      // Few versions in all, whatever the summary holds.
      {"too few versions for a journal",
       [](SummaryJournalAppendTest&) { history_journal_set_min_versions_for_testing(kCount + 10); },
       (kCount + 20) * kStep},
      // A journal whose last line is not whole.
      {"a journal cut off",
       [](SummaryJournalAppendTest& t) {
         std::ofstream(history_journal_path(t.document()), std::ios::app) << "{\"head\":";
       },
       (kCount + 20) * kStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_summarised_history();
    // The summary is read before the case's change, as a save reads it first.
    const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
    ASSERT_TRUE(summary.has_value());
    c.before(*this);
    const Files before = files();
    const LocalHistoryVersion v = full_version("x", c.ts, "content x");
    const HistoryDocumentPrint as_loaded = HistoryDocumentPrint::of(summary->newest);
    LocalHistory partial = summary->newest;
    local_history_upsert_version_newest_first(partial, v);
    size_t at = 0;
    while (partial.versions[at].id != v.id) ++at;
    const std::vector<size_t> added{at};
    local_history_normalize_versions_at(partial, added);
    auto appended = history_journal_append(document(), as_loaded, partial, history_document_changes_of_added(partial, added),
                                           Durability::now, summary->version_count - summary->newest.versions.size());
    ASSERT_TRUE(appended.ok());
    EXPECT_FALSE(*appended);
    EXPECT_EQ(files().base, before.base);
    EXPECT_EQ(files().journal, before.journal);
    history_journal_set_min_versions_for_testing(8);
    fs::remove_all(document().parent_path());
  }
}

// The new version's normalisation and the branch table it rebuilds, made on the
// summary's versions alone, are those the whole document gives: on many made-up
// histories whose branches have their heads among the versions held or not.
TEST_F(SummaryJournalAppendTest, TheHeadANewVersionLeavesIsTheWholeDocumentsOnManyHistories) {
  std::mt19937 random(31);
  const char* branches[] = {"main", "take/2", "take/3", ""};
  size_t heads_not_held = 0;  // branches whose head the summary does not hold
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 40 + random() % 70;
    std::vector<LocalHistoryVersion> versions;
    uint64_t second = 900000;
    for (size_t i = 0; i < count; ++i) {
      second -= random() % 4 == 0 ? 0 : 1 + random() % 20;
      LocalHistoryVersion v = bare_version("r" + std::to_string(round) + "_" + std::to_string(i), second * 1000);
      // The newest mostly on one branch: the others' heads lie among the older ones.
      v.branch_id = i < 36 ? branches[random() % 8 < 7 ? 0 : 3] : branches[random() % 4];
      versions.push_back(std::move(v));
    }
    LocalHistory doc = doc_of(std::move(versions));
    doc.active_branch_id = branches[random() % 3];
    save(doc);
    const LocalHistory whole_before = stored();
    ASSERT_TRUE(history_summary_write(document(), whole_before));
    const std::optional<HistoryDocumentSummary> summary = history_summary_read(document());
    ASSERT_TRUE(summary.has_value());

    LocalHistoryVersion added = bare_version("new", (second + 2000) * 1000);
    added.branch_id = branches[random() % 4];
    const auto head_after = [&](LocalHistory target) {
      local_history_upsert_version_newest_first(target, added);
      EXPECT_EQ(target.versions.front().id, "new");
      const std::vector<size_t> at{0};
      local_history_normalize_versions_at(target, at);
      return std::make_pair(kit::to_json_compact(local_history_head(target)),
                            kit::to_json_compact(target.versions.front()));
    };
    EXPECT_EQ(head_after(summary->newest), head_after(whole_before));
    for (const LocalHistoryBranch& branch : whole_before.branches) {
      const auto& held = summary->newest.versions;
      if (std::none_of(held.begin(), held.end(), [&](const LocalHistoryVersion& v) {
            return branch.head_version_id && v.id == *branch.head_version_id;
          }))
        ++heads_not_held;
    }
  }
  EXPECT_GT(heads_not_held, 5u);
}

// After each save from the summary, the summary written from what that save held is the
// one a write from the whole document gives; a delta chain that runs through every
// version held, with others not held, is not guessed.
TEST_F(SummaryJournalAppendTest, TheSummaryASaveFromItLeavesIsTheWholeDocumentsSummary) {
  make_summarised_history();
  const auto summary_text = [&] {
    const std::optional<HistoryDocumentSummary> read = history_summary_read(document());
    EXPECT_TRUE(read.has_value());
    if (!read) return std::string();
    return kit::to_json_compact(read->newest) + " " + std::to_string(read->version_count) + " " +
           std::to_string(read->delta_chain);
  };
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const std::optional<HistoryDocumentSummary> before = history_summary_read(document());
    ASSERT_TRUE(before.has_value());
    const std::string id = "d" + std::to_string(n);
    // A delta, then a full snapshot, then a delta: the chain 1, 0, 1.
    const LocalHistoryVersion v = n == 2 ? full_version(id, (kCount + 20 + n) * kStep, "content " + id)
                                         : delta_version(id, (kCount + 20 + n) * kStep, "delta content " + id);
    const HistoryDocumentPrint as_loaded = HistoryDocumentPrint::of(before->newest);
    LocalHistory partial = before->newest;
    local_history_upsert_version_newest_first(partial, v);
    ASSERT_EQ(partial.versions.front().id, id);
    const std::vector<size_t> added{0};
    local_history_normalize_versions_at(partial, added);
    auto appended = history_journal_append(document(), as_loaded, partial, history_document_changes_of_added(partial, added),
                                           Durability::now, before->version_count - before->newest.versions.size());
    ASSERT_TRUE(appended.ok() && *appended);
    ASSERT_TRUE(history_summary_write_after_front(document(), *before, partial, 1));
    const std::string from_partial = summary_text();
    ASSERT_TRUE(history_summary_write(document(), stored()));
    EXPECT_EQ(from_partial, summary_text());
  }
  // Every held version a delta, and others not held: the chain's length is not known.
  const std::optional<HistoryDocumentSummary> before = history_summary_read(document());
  ASSERT_TRUE(before.has_value());
  LocalHistory deltas = local_history_head(before->newest);
  deltas.versions.push_back(delta_version("e1", (kCount + 40) * kStep, "delta e1"));
  for (const LocalHistoryVersion& h : before->newest.versions)
    deltas.versions.push_back(delta_version(h.id, h.timestamp_ms, "delta " + h.id));
  EXPECT_FALSE(history_summary_write_after_front(document(), *before, deltas, 1));
  // Nor a list that is not the held versions behind the added ones.
  LocalHistory other = before->newest;
  other.versions.erase(other.versions.begin() + 1);
  other.versions.insert(other.versions.begin(), full_version("e2", (kCount + 41) * kStep, "e2"));
  EXPECT_FALSE(history_summary_write_after_front(document(), *before, other, 1));
}

}  // namespace
}  // namespace kelvo::history
