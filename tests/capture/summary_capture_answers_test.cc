// What a capture asks of a long history before it saves (the active branch's head, the
// newest version, where its new version goes), answered from the history's summary
// alone: wherever the summary says its answer settles the question, it is the answer
// the whole document gives, on many made-up histories saved and summarised for real;
// and the questions it cannot settle are said to be so.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/checkpoint_decisions.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_summary.h"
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
  fs::path document() const { return in_root(primary(), history::local_history_rel_path(drive_, file_)); }
};

// The newest version of all (greatest time, the later on ties), as a capture's size
// check takes it.
const LocalHistoryVersion* newest_of(const LocalHistory& doc) {
  const LocalHistoryVersion* newest = nullptr;
  for (const LocalHistoryVersion& v : doc.versions)
    if (newest == nullptr || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  return newest;
}

TEST_F(SummaryCaptureAnswersTest, WhatTheSummarySettlesIsWhatTheWholeDocumentAnswers) {
  std::mt19937 random(7);
  const char* branches[] = {"main", "take/2", "take/3", "Main "};
  size_t heads_settled = 0;
  size_t heads_open = 0;
  size_t places_settled = 0;
  size_t places_open = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const size_t count = 1 + random() % 90;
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
    LocalHistory doc = doc_of(std::move(versions));
    doc.active_branch_id = branches[random() % 3];
    save(doc);
    const LocalHistory whole = stored();
    ASSERT_TRUE(history::history_summary_write(document(), whole));
    const std::optional<HistoryDocumentSummary> summary = history::history_summary_read(document());
    ASSERT_TRUE(summary.has_value());

    const LocalHistoryVersion* head = active_branch_head_version(summary->newest);
    if (history::history_summary_settles_newest(*summary, head)) {
      ++heads_settled;
      const LocalHistoryVersion* expected = active_branch_head_version(whole);
      ASSERT_EQ(head == nullptr, expected == nullptr);
      if (head != nullptr) EXPECT_EQ(head->id, expected->id);
    } else {
      ++heads_open;
      EXPECT_LT(summary->newest.versions.size(), whole.versions.size());
    }
    const LocalHistoryVersion* newest = newest_of(summary->newest);
    ASSERT_TRUE(history::history_summary_settles_newest(*summary, newest));
    EXPECT_EQ(newest->id, newest_of(whole)->id);

    // A new version at a time among the versions, or newer than all.
    for (int probe = 0; probe < 4; ++probe) {
      const uint64_t ts = probe == 0 ? whole.versions.front().timestamp_ms + 1000
                                     : whole.versions[random() % whole.versions.size()].timestamp_ms + random() % 2;
      const std::optional<size_t> place = history::history_summary_place_newest_first(*summary, ts);
      LocalHistory upserted = whole;
      history::local_history_upsert_version_newest_first(upserted, bare_version("new", ts));
      size_t at = 0;
      while (upserted.versions[at].id != "new") ++at;
      if (!place) {
        ++places_open;
        EXPECT_GE(at, summary->newest.versions.size());
        continue;
      }
      ++places_settled;
      EXPECT_EQ(*place, at);
    }
  }
  EXPECT_GT(heads_settled, 10u);
  EXPECT_GT(heads_open, 0u);
  EXPECT_GT(places_settled, 40u);
  EXPECT_GT(places_open, 10u);
}

}  // namespace
}  // namespace kelvo::capture
