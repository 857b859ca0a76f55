// The rows a batch of files writes in one sync (a batch of captures' flush) are those
// the same files write synced one at a time, row for row in every table and full-text
// table of the real archive: new files, files already archived that gain or lose a
// version, a named drive, a stable id, the files' facts, annotated versions. A flush of
// many files searches as the same rows written version by version, and a flush killed
// halfway leaves every row with its full-text rows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "archive/archive_file_facts.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/file_search.h"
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
          // Each value with its storage class: integer 5 and text '5' differ.
          const int type = sqlite3_column_type(stmt, c);
          if (type == SQLITE_NULL) {
            row += "|NULL";
            continue;
          }
          const char* kClass[] = {"", "int:", "real:", "text:", "blob:"};
          row += std::string("|") + kClass[type] + "'" + reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)) + "'";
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

// Many files of two flushes: the first brings 300 new files (some with two versions;
// notes, tags, milestones, summaries, reasons and names to search); the second gives 40
// of them a new version, changes the newest version's note, tags and milestone of 40
// others, takes the older version of 30 away and renames 10 (the old name's versions
// removed, the same versions written under the new name, in that order).
struct Flush {
  std::vector<history::LocalHistory> docs;
  std::vector<history::HistoryDocumentChanges> changes;
};

std::vector<Flush> many_file_flushes() {
  constexpr const char* kWords[] = {"cover", "poster", "layout", "draft", "client", "print", "proof", "sketch"};
  const auto word = [&](size_t i) { return std::string(kWords[i % std::size(kWords)]); };
  std::vector<Flush> flushes(2);
  std::vector<history::LocalHistory> files;
  for (size_t i = 0; i < 300; ++i) {
    const std::string name = i % 2 == 0 ? "projects/brand-" + std::to_string(i % 7) + "/" + word(i) + "-" + std::to_string(i) + ".psd"
                                        : "notes\\chapter-" + std::to_string(i) + ".txt";
    const uint64_t at = kBatchRowsMorning + i * 600000;
    std::vector<history::LocalHistoryVersion> versions = {batch_version("m" + std::to_string(i) + "-a", at)};
    if (i % 3 == 0) versions.insert(versions.begin(), batch_version("m" + std::to_string(i) + "-b", at + 7200000));
    history::LocalHistoryVersion& front = versions.front();
    if (i % 4 == 1) front.note = word(i) + " for " + word(i + 3) + " number " + std::to_string(i);
    if (i % 5 == 2) front.tags = {word(i + 1), "batch " + std::to_string(i % 3)};
    if (i % 6 == 3) {
      front.is_milestone = true;
      front.milestone_title = "Sent to " + word(i + 5);
    }
    if (i % 7 == 4) front.summary = "layers renamed in " + word(i);
    if (i % 8 == 5) front.reason = "auto_saved";
    if (i % 9 == 6) front.cloud_version_id = "cloud-" + std::to_string(i);
    files.push_back(ArchiveRoot::make_doc(i % 4 == 3 ? "drive_unnamed" : "drive_named", name, std::move(versions)));
    flushes[0].docs.push_back(files.back());
    flushes[0].changes.push_back(batch_all_written(files.back()));
  }
  for (size_t i = 0; i < 120; ++i) {
    history::LocalHistory doc = files[i];
    history::HistoryDocumentChanges changes;
    if (i < 40) {
      doc.versions.insert(doc.versions.begin(), batch_version("m" + std::to_string(i) + "-c", kBatchRowsMorning + 86400000 + i * 60000));
      doc.versions.front().note = "second round " + word(i);
      changes.written_version_ids = {doc.versions.front().id};
    } else if (i < 80) {
      history::LocalHistoryVersion& front = doc.versions.front();
      front.note = i % 2 == 0 ? "" : "changed " + word(i + 2);
      front.tags = {word(i + 4)};
      front.is_milestone = i % 3 == 0;
      front.milestone_title = front.is_milestone ? std::optional<std::string>("Approved " + word(i)) : std::nullopt;
      changes.written_version_ids = {front.id};
    } else if (i < 110) {
      if (doc.versions.size() < 2) continue;
      changes.removed_version_ids = {doc.versions.back().id};
      doc.versions.pop_back();
    } else {
      history::LocalHistory renamed = doc;
      renamed.file_name = "renamed/" + word(i) + "-" + std::to_string(i) + ".psd";
      for (const auto& v : doc.versions) changes.removed_version_ids.push_back(v.id);
      doc.versions.clear();
      flushes[1].docs.push_back(doc);
      flushes[1].changes.push_back(changes);
      flushes[1].docs.push_back(renamed);
      flushes[1].changes.push_back(batch_all_written(renamed));
      continue;
    }
    flushes[1].docs.push_back(doc);
    flushes[1].changes.push_back(changes);
    if (i < 5) {
      // The same file listed again at once, its new version's note changed: that
      // version is staged twice in the one batch, the second time over the first.
      doc.versions.front().note = "restaged " + word(i);
      doc.versions.front().tags = {"again"};
      flushes[1].docs.push_back(std::move(doc));
      flushes[1].changes.push_back(std::move(changes));
    }
  }
  return flushes;
}

void prepare_drives(ArchiveRoot& root) {
  ASSERT_NO_FATAL_FAILURE(testing::register_local_drives(root.state().root, {{"drive_named", "Studio"}}));
}

// Each flush as one sync of all its files.
void write_flushes_as_batches(ArchiveRoot& root, const std::vector<Flush>& flushes) {
  for (const Flush& flush : flushes) {
    std::vector<history::HistoryWriteChanges> files;
    for (size_t i = 0; i < flush.docs.size(); ++i) files.push_back({&flush.docs[i], &flush.changes[i]});
    ASSERT_TRUE(timeline_archive_sync_files_changes(root.state(), files).ok());
  }
}

// The same rows written version by version through the one-version writers, each in
// its own savepoint: the removed versions deleted, the written ones upserted newest
// first, the file's facts, and the row of a file left without versions dropped.
void write_flushes_version_by_version(ArchiveRoot& root, const std::vector<Flush>& flushes) {
  for (const Flush& flush : flushes) {
    auto session = open_archive_session(root.state());
    ASSERT_TRUE(session.ok());
    ArchiveConnection& conn = session->conn;
    auto written = in_archive_transaction(conn, [&]() -> IoStatus {
      for (size_t i = 0; i < flush.docs.size(); ++i) {
        const history::LocalHistory& doc = flush.docs[i];
        for (const std::string& id : flush.changes[i].removed_version_ids) {
          if (auto deleted = timeline_archive_delete_version(conn, id); !deleted.ok()) return std::move(deleted).take_failure();
        }
        const ArchiveFileInfo file = archive_file_info(root.state(), doc.drive_id, doc.file_name);
        for (const auto& version : doc.versions) {
          const auto& ids = flush.changes[i].written_version_ids;
          if (std::find(ids.begin(), ids.end(), version.id) == ids.end()) continue;
          if (auto one = timeline_archive_insert_version(conn, file, version); !one.ok()) return one;
        }
        if (!doc.versions.empty()) {
          if (auto facts = timeline_archive_write_file_facts(conn, doc); !facts.ok()) return facts;
          continue;
        }
        auto file_id = timeline_archive_file_id(conn, doc.drive_id, doc.file_name);
        if (!file_id.ok()) return std::move(file_id).take_failure();
        if (!file_id->has_value()) continue;
        if (auto dropped = timeline_archive_drop_file_if_empty(conn, **file_id); !dropped.ok()) return dropped;
      }
      return {};
    });
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
}

// What each full-text table finds for a few words: rowid, rank and snippet of each hit, best first; then the file search's pages for the same words.
std::vector<std::string> search_results(ArchiveRoot& root) {
  std::vector<std::string> out;
  auto session = open_archive_session(root.state());
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return out;
  const std::pair<const char*, const char*> kQueries[] = {
      {"timeline_versions_fts", "cover"},          {"timeline_versions_fts", "chapter"},
      {"timeline_versions_fts", "renamed"},        {"timeline_versions_fts", "\"second round\""},
      {"timeline_versions_fts", "layers OR cloud"}, {"timeline_annotation_trigrams", "lie"},
      {"timeline_annotation_trigrams", "prove"},   {"timeline_annotation_trigrams", "Approved"},
      {"timeline_file_name_trigrams", "\"brand-3\""}, {"timeline_file_name_trigrams", "\"renamed/\""},
      {"timeline_milestone_title_words", "sent"},  {"timeline_milestone_title_words", "approved"}};
  for (const auto& [table, match] : kQueries) {
    const std::string sql = std::string("SELECT rowid, bm25(") + table + "), snippet(" + table + ", -1, '[', ']', '...', 12) FROM " +
                            table + " WHERE " + table + " MATCH ?1 ORDER BY rank, rowid";
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt.ok()) continue;
    stmt->bind_text(1, match);
    size_t hits = 0;
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row.ok()) << sql;
      if (!row.ok() || !*row) break;
      ++hits;
      out.push_back(std::string(table) + " " + match + ": " + std::to_string(stmt->column_int64(0)) + " " +
                    stmt->column_text(1) + " " + stmt->column_text(2));
    }
    EXPECT_GT(hits, 0u) << table << " " << match;
  }
  session = failure(IoError::with_message(IoErrorKind::other, "closed"));  // the lock, for the file search
  for (const char* query : {"poster", "chapter-1", "client", "Sent to", "renamed", "second round"}) {
    auto page = timeline_archive_search_files(root.state(), query, 80, 0);
    EXPECT_TRUE(page.ok()) << query;
    if (!page.ok()) continue;
    EXPECT_FALSE(page->hits.empty()) << query;
    out.push_back(std::string(query) + ": " + serialize_file_search_page(*page));
  }
  return out;
}

TEST(ArchiveBatchRows, AFlushOfManyFilesSearchesAsTheSameRowsWrittenVersionByVersion) {
  const std::vector<Flush> flushes = many_file_flushes();
  ArchiveRoot one_by_one;
  ASSERT_NO_FATAL_FAILURE(prepare_drives(one_by_one));
  ASSERT_NO_FATAL_FAILURE(write_flushes_version_by_version(one_by_one, flushes));
  ArchiveRoot batched;
  ASSERT_NO_FATAL_FAILURE(prepare_drives(batched));
  ASSERT_NO_FATAL_FAILURE(write_flushes_as_batches(batched, flushes));
  const std::vector<std::string> expected = one_by_one.dump();
  ASSERT_GT(expected.size(), 1500u);
  EXPECT_EQ(batched.dump(), expected);
  const std::vector<std::string> found = search_results(one_by_one);
  EXPECT_EQ(search_results(batched), found);
  // The renamed files are found by their new names only, the changed notes by their new words.
  const auto has = [&](const std::string& text) {
    return std::any_of(found.begin(), found.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("[renamed"));
  EXPECT_TRUE(has("Approved"));
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const std::string& row) { return row.find("restaged") != std::string::npos; }));
}

// The counts that tie every row to its full-text rows (each full-text table's own
// check included); "" when they agree.
std::string text_rows_disagreement(const std::filesystem::path& data_root) {
  auto conn = timeline_archive_open(data_root);  // a killed writer's journal is rolled back here
  if (!conn.ok()) return "open: " + conn.error().message;
  const auto count = [&](const char* sql) -> int64_t {
    auto stmt = SqliteStatement::prepare(conn->handle(), sql);
    if (!stmt.ok()) return -1;
    auto row = stmt->step();
    return row.ok() && *row ? stmt->column_int64(0) : -1;
  };
  const int64_t versions = count("SELECT COUNT(*) FROM timeline_versions");
  const int64_t files = count("SELECT COUNT(*) FROM timeline_files");
  const std::pair<const char*, int64_t> kExpected[] = {
      {"SELECT COUNT(*) FROM timeline_versions v JOIN timeline_versions_fts t ON t.rowid = v.rowid AND t.version_id = v.version_id", versions},
      {"SELECT COUNT(*) FROM timeline_versions_fts", versions},
      {"SELECT COUNT(*) FROM timeline_versions v JOIN timeline_annotation_trigrams t ON t.rowid = v.rowid AND t.note = v.note", versions},
      {"SELECT COUNT(*) FROM timeline_annotation_trigrams", versions},
      {"SELECT COUNT(*) FROM timeline_milestone_title_words", versions},
      {"SELECT COUNT(*) FROM timeline_files f JOIN timeline_file_name_trigrams t ON t.rowid = f.file_id", files},
      {"SELECT COUNT(*) FROM timeline_file_name_trigrams", files},
      {"SELECT COUNT(*) FROM timeline_versions WHERE file_id NOT IN (SELECT file_id FROM timeline_files)", 0},
      {"SELECT COALESCE(SUM(version_count), 0) FROM timeline_period_rollups WHERE period_kind = 'year'", versions}};
  std::string wrong;
  for (const auto& [sql, want] : kExpected) {
    if (const int64_t got = count(sql); got != want) wrong += std::string(sql) + " gave " + std::to_string(got) + ", not " + std::to_string(want) + "\n";
  }
  for (const char* fts : {"timeline_versions_fts", "timeline_annotation_trigrams", "timeline_file_name_trigrams",
                          "timeline_milestone_title_words"}) {
    const std::string sql = std::string("INSERT INTO ") + fts + "(" + fts + ") VALUES('integrity-check')";
    if (!sqlite_exec(conn->handle(), sql.c_str()).ok()) wrong += std::string(fts) + " fails its integrity check\n";
  }
  return wrong;
}

// The point of the big apply at which the writer child kills itself.
int kill_at_apply_step = -1;

void kill_at_step(int step, size_t staged_versions) {
  if (step == kill_at_apply_step && staged_versions > 1000) ::raise(SIGKILL);
}

// A writer process killed (SIGKILL) while its flush of many files writes the staged
// rows into the archive's tables, before each of the apply's statements and after each:
// after the reopen every row has its full-text rows and every full-text row its row,
// and the archive holds the flush whole or not at all.
TEST(ArchiveBatchRows, AFlushKilledHalfwayLeavesRowsAndTextsTogether) {
  std::vector<Flush> flushes = many_file_flushes();
  // The killed flush: the second one and 3 000 more new files.
  for (size_t i = 0; i < 3000; ++i) {
    auto doc = ArchiveRoot::make_doc("drive_named", "burst/f-" + std::to_string(i) + ".txt",
                                     {batch_version("k" + std::to_string(i), kBatchRowsMorning + 172800000 + i * 1000)});
    doc.versions.front().note = "burst note " + std::to_string(i % 17);
    flushes[1].changes.push_back(batch_all_written(doc));
    flushes[1].docs.push_back(std::move(doc));
  }
  ArchiveRoot whole;
  ASSERT_NO_FATAL_FAILURE(prepare_drives(whole));
  ASSERT_NO_FATAL_FAILURE(write_flushes_as_batches(whole, {flushes[0]}));
  const std::vector<std::string> before = whole.dump();
  ASSERT_NO_FATAL_FAILURE(write_flushes_as_batches(whole, {flushes[1]}));
  const std::vector<std::string> after = whole.dump();
  ASSERT_NE(before, after);

  for (int step = 0; step <= 5; ++step) {
    ArchiveRoot root;
    ASSERT_NO_FATAL_FAILURE(prepare_drives(root));
    ASSERT_NO_FATAL_FAILURE(write_flushes_as_batches(root, {flushes[0]}));
    auto path = timeline_archive_path(root.state().root);
    ASSERT_TRUE(path.ok());
    const std::filesystem::path journal = path->string() + "-journal";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      kill_at_apply_step = step;
      detail::set_version_rows_apply_step_hook_for_testing(&kill_at_step);
      std::vector<history::HistoryWriteChanges> files;
      for (size_t i = 0; i < flushes[1].docs.size(); ++i) files.push_back({&flushes[1].docs[i], &flushes[1].changes[i]});
      ::_exit(timeline_archive_sync_files_changes(root.state(), files).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << step << ": the writer was not killed";
    EXPECT_TRUE(std::filesystem::exists(journal)) << "step " << step;
    EXPECT_EQ(text_rows_disagreement(root.state().root), "") << "step " << step;
    const std::vector<std::string> now = root.dump();
    EXPECT_TRUE(now == before || now == after) << "step " << step << ": " << now.size() << " rows";
  }
}

}  // namespace
}  // namespace kelvo::archive
