// What a capture asks of a long history before it saves (the active branch's head, the
// newest version, where its new version goes), answered by a write handle opened from
// the history's summary (its newest versions only, as the capture opens it): wherever
// the handle answers from what it holds, it is the answer the whole document gives, on
// many made-up histories saved and summarised for real; and where it cannot, it loads
// the whole document first.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/checkpoint_decisions.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_history.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/version_append.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::HistoryDocumentSummary;
using history::LocalHistory;
using history::LocalHistoryVersion;

class SummaryCaptureAnswersTest : public kelvo::testing::StoredVersionsTest {
 protected:
  // Every history here is long enough for its saves to be summarised.
  SummaryCaptureAnswersTest() { history::history_journal_set_min_versions_for_testing(1); }
  ~SummaryCaptureAnswersTest() override { history::history_journal_set_min_versions_for_testing(0); }
  fs::path document() const { return in_root(primary(), history::local_history_rel_path(drive_, file_)); }
  // A write handle as a capture opens it: partial, from the summary. The folder is
  // said clean and as saved again first, as the commit that wrote the document left it
  // (the last handle opened so, dropped without a save, wrote nothing there).
  history::FileHistory open_newest() {
    history::history_swept_marker_write_clean(document(), true);
    history::local_history_forget_swept_for_testing();
    auto handle = history::FileHistory::open_for_write_newest(*state_, drive_, history::FileKey::of(file_));
    EXPECT_TRUE(handle.ok());
    return std::move(handle).value();
  }
};

// The newest version of all (greatest time, the later on ties), as a capture's size
// check takes it.
const LocalHistoryVersion* newest_of(const LocalHistory& doc) {
  const LocalHistoryVersion* newest = nullptr;
  for (const LocalHistoryVersion& v : doc.versions)
    if (newest == nullptr || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  return newest;
}

TEST_F(SummaryCaptureAnswersTest, WhatThePartialHandleSettlesIsWhatTheWholeDocumentAnswers) {
  std::mt19937 random(7);
  const char* branches[] = {"main", "take/2", "take/3", "Main "};
  size_t heads_settled = 0;
  size_t heads_open = 0;
  size_t places_settled = 0;
  size_t places_open = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 2 + random() % 90;
    std::vector<LocalHistoryVersion> versions;
    uint64_t second = 500000;
    for (size_t i = 0; i < count; ++i) {
      second -= random() % 3 == 0 ? 0 : 1 + random() % 30;  // times shared now and then
      LocalHistoryVersion v = bare_version("v" + std::to_string(round) + "_" + std::to_string(i), second * 1000);
      // Mostly one branch, now and then another: some active branches have no version
      // among the newest.
      v.branch_id = branches[random() % 8 < 6 ? 0 : 1 + random() % 3];
      versions.push_back(std::move(v));
    }
    // All but the newest saved whole, the newest by a handle's commit, which writes the
    // summary as a capture's save does.
    LocalHistoryVersion newest_saved = versions.front();
    versions.erase(versions.begin());
    LocalHistory doc = doc_of(std::move(versions));
    doc.active_branch_id = branches[random() % 3];
    save(doc);
    {
      auto handle = history::FileHistory::open_for_write(*state_, drive_, history::FileKey::of(file_));
      ASSERT_TRUE(handle.ok());
      handle->upsert_version_newest_first(std::move(newest_saved));
      ASSERT_TRUE(handle->commit(config_).ok());
    }
    const LocalHistory whole = stored();
    ASSERT_TRUE(history::history_summary_read(document()).has_value());

    // The capture's question of the head: answered from the held versions when the
    // head is among them (else the capture completes the handle).
    {
      history::FileHistory handle = open_newest();
      ASSERT_TRUE(handle.partial());
      const LocalHistoryVersion* head = active_branch_head_version(handle.newest());
      const LocalHistoryVersion* expected = active_branch_head_version(whole);
      if (head != nullptr) {
        ++heads_settled;
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(head->id, expected->id);
      } else {
        ++heads_open;
      }
      const LocalHistoryVersion* newest = newest_of(handle.newest());
      ASSERT_NE(newest, nullptr);
      EXPECT_EQ(newest->id, newest_of(whole)->id);
    }

    // A new version at a time among the versions, or newer than all: the handle places
    // it among those it holds where the whole document would, or completes first.
    for (int probe = 0; probe < 4; ++probe) {
      const uint64_t ts = probe == 0 ? whole.versions.front().timestamp_ms + 1000
                                     : whole.versions[random() % whole.versions.size()].timestamp_ms + random() % 2;
      LocalHistory upserted = whole;
      history::local_history_upsert_version_newest_first(upserted, bare_version("new", ts));
      size_t at = 0;
      while (upserted.versions[at].id != "new") ++at;
      history::FileHistory handle = open_newest();
      ASSERT_TRUE(handle.partial());
      const size_t held = handle.newest().versions.size();
      handle.upsert_version_newest_first(bare_version("new", ts));
      if (!handle.partial()) {
        ++places_open;
        EXPECT_GE(at, held);
        continue;
      }
      ++places_settled;
      size_t placed = 0;
      while (handle.newest().versions[placed].id != "new") ++placed;
      EXPECT_EQ(placed, at);
    }
  }
  EXPECT_GT(heads_settled, 10u);
  EXPECT_GT(heads_open, 0u);
  EXPECT_GT(places_settled, 40u);
  EXPECT_GT(places_open, 10u);
}

}  // namespace
}  // namespace kelvo::capture
