// The rows a batch of files writes in one sync (a batch of captures' flush) are those
// the same files write synced one at a time, row for row in every table and full-text
// table of the real archive: new files, files already archived that gain or lose a
// version, a named drive, a stable id, the files' facts, annotated versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "archive/history_sync.h"
#include "archive_query_fixture.h"
#include "archive_sync_fixture.h"
#include "drives/drive_registry.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/stable_file_ids.h"

namespace kelvo::archive {
namespace {

constexpr uint64_t kBatchRowsMorning = 1741503600000;  // 2025-03-09T07:00:00Z

// Every table a sync writes (the full-text ones through their content).
constexpr const char* kTables[] = {"timeline_files",
                                   "timeline_versions",
                                   "timeline_file_facts",
                                   "timeline_period_rollups",
                                   "sqlite_sequence",
                                   "timeline_versions_fts",
                                   "timeline_annotation_trigrams",
                                   "timeline_file_name_trigrams",
                                   "timeline_milestone_title_words"};

// One data root with the real archive, its drives registered.
class ArchiveRoot : public testing::ArchiveSyncTest {
 public:
  void TestBody() override {}
  using testing::ArchiveSyncTest::make_doc;
  using testing::ArchiveSyncTest::make_version;

  const AppState& state() const { return *state_; }

  // Each table's rows in rowid order, every column quoted; then each full-text
  // table's integrity check (its index agrees with its content).
  std::vector<std::string> dump() const {
    std::vector<std::string> out;
    auto path = timeline_archive_path(root());
    EXPECT_TRUE(path.ok());
    if (!path.ok()) return out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path->c_str(), &db), SQLITE_OK);
    for (const char* table : kTables) {
      const std::string sql = std::string("SELECT rowid, * FROM ") + table + " ORDER BY rowid";
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row = table;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          row += sqlite3_column_type(stmt, c) == SQLITE_NULL ? std::string("|NULL") : "|'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c))) + "'";
        }
        out.push_back(row);
      }
      sqlite3_finalize(stmt);
    }
    // Across tables: each version has exactly one full-text row, at its own rowid and
    // naming it, and every file's facts belong to a file row (both writers give the same
    // rows, so a wrong id they share would pass the comparison alone).
    const auto count = [&](const char* sql) {
      sqlite3_stmt* stmt = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
      const int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
      sqlite3_finalize(stmt);
      return n;
    };
    const int64_t versions = count("SELECT COUNT(*) FROM timeline_versions");
    EXPECT_GT(versions, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_versions_fts"), versions);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_versions v JOIN timeline_versions_fts f "
                    "ON f.rowid = v.rowid AND f.version_id = v.version_id"),
              versions);
    EXPECT_EQ(count("SELECT COUNT(*) FROM timeline_file_facts WHERE file_id NOT IN (SELECT file_id FROM timeline_files)"),
              0);
    for (const char* fts : {"timeline_versions_fts", "timeline_annotation_trigrams", "timeline_file_name_trigrams",
                            "timeline_milestone_title_words"}) {
      const std::string sql = std::string("INSERT INTO ") + fts + "(" + fts + ") VALUES('integrity-check')";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << fts;
    }
    sqlite3_close(db);
    return out;
  }
};

history::LocalHistoryVersion batch_version(std::string id, uint64_t ts_ms) {
  return ArchiveRoot::make_version(std::move(id), ts_ms);
}

// The files of the first batch: new to the archive.
std::vector<history::LocalHistory> batch_first_files() {
  std::vector<history::LocalHistory> docs;
  for (int i = 0; i < 12; ++i) {
    const std::string name = i % 3 == 0 ? "folder/sketch-" + std::to_string(i) + ".psd" : "notes\\n-" + std::to_string(i) + ".txt";
    auto doc = ArchiveRoot::make_doc(i % 4 == 3 ? "drive_unnamed" : "drive_named", name,
                                                  {batch_version("v" + std::to_string(i) + "-a", kBatchRowsMorning + i * 60000)});
    if (i % 2 == 0) doc.versions.insert(doc.versions.begin(), batch_version("v" + std::to_string(i) + "-b", kBatchRowsMorning + i * 60000 + 7200000));
    if (i == 1) {
      doc.versions.front().note = "first cover";
      doc.versions.front().tags = {"client", "cover"};
      doc.versions.front().pinned = true;
    }
    if (i == 2) {
      doc.versions.front().is_milestone = true;
      doc.versions.front().milestone_title = "Sent to print";
      doc.thumb_frame_w = 640;
      doc.thumb_frame_h = 480;
    }
    if (i == 4) {
      doc.versions.front().reason = "auto_saved";
      doc.versions.front().summary = "layers renamed";
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

history::HistoryDocumentChanges batch_all_written(const history::LocalHistory& doc) {
  history::HistoryDocumentChanges changes;
  for (const auto& v : doc.versions) changes.written_version_ids.push_back(v.id);
  return changes;
}

// Runs the two batches on `root`, each as one sync or file by file.
void run_batches(ArchiveRoot& root, bool as_batches) {
  ASSERT_NO_FATAL_FAILURE(testing::register_local_drives(root.state().root, {{"drive_named", "  Studio  "}}));
  ASSERT_TRUE(history::set_stable_file_id(root.state().root, "drive_named", "folder/sketch-0.psd", "sf-0").ok());
  const auto sync = [&](const std::vector<history::LocalHistory>& docs,
                        const std::vector<history::HistoryDocumentChanges>& changes) {
    if (as_batches) {
      std::vector<history::HistoryWriteChanges> files;
      for (size_t i = 0; i < docs.size(); ++i) files.push_back({&docs[i], &changes[i]});
      ASSERT_TRUE(timeline_archive_sync_files_changes(root.state(), files).ok());
    } else {
      for (size_t i = 0; i < docs.size(); ++i)
        ASSERT_TRUE(timeline_archive_sync_file_changes(root.state(), docs[i], changes[i]).ok());
    }
  };
  std::vector<history::LocalHistory> docs = batch_first_files();
  std::vector<history::HistoryDocumentChanges> changes;
  for (const auto& doc : docs) changes.push_back(batch_all_written(doc));
  sync(docs, changes);

  // The second: a new version of one file, a version gone from another, a new file.
  std::vector<history::LocalHistory> second = {docs[1], docs[2], docs[5]};
  std::vector<history::HistoryDocumentChanges> second_changes(3);
  second[0].versions.insert(second[0].versions.begin(), batch_version("v1-c", kBatchRowsMorning + 86400000));
  second_changes[0].written_version_ids = {"v1-c"};
  second_changes[1].removed_version_ids = {second[1].versions.front().id};
  second[1].versions.erase(second[1].versions.begin());
  second[1].branches.push_back({});
  second[1].branches.back().branch_id = "take-2";
  second[1].branches.back().branch_type = "experiment";
  second[2] = ArchiveRoot::make_doc("drive_named", "later.ai", {batch_version("v-later", kBatchRowsMorning + 3600000)});
  second_changes[2] = batch_all_written(second[2]);
  sync(second, second_changes);
}

TEST(ArchiveBatchRows, ABatchWritesTheRowsTheSameFilesWriteOneAtATime) {
  ArchiveRoot one_by_one;
  run_batches(one_by_one, false);
  ArchiveRoot batched;
  run_batches(batched, true);
  const std::vector<std::string> expected = one_by_one.dump();
  ASSERT_GT(expected.size(), 40u);
  EXPECT_EQ(batched.dump(), expected);
  // The values the batch looked up once are there.
  const auto has = [&](const std::string& text) {
    return std::any_of(expected.begin(), expected.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("'sf-0'"));
  EXPECT_TRUE(has("'Studio'"));
  EXPECT_TRUE(has("'640'"));
  EXPECT_TRUE(has("experiment"));
}

}  // namespace
}  // namespace kelvo::archive
