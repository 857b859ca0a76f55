// A data root with the real timeline archive installed in its state's services, local
// time in UTC, and small readers of what the archive, the catalogue and the ledger hold.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/sqlite_statement.h"
#include "archive/timeline_archive_install.h"
#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "history/documents/document_paths.h"
#include "history/index/archive_catalog_file.h"
#include "history/records/local_history_document.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

// Gives a test an application state on a temporary data root, with the archive's hooks installed
// and a clock the test itself holds. The document writers put history JSON straight on disk, so
// the test decides when the archive or catalogue learns of it. The readers open a new archive
// session or load the catalogue's part files at each call, so they show what is stored and not a
// copy kept in the fixture. Several of them record a failure and still return an empty value, so a
// test goes on after a failed read.
class ArchiveSyncTest : public ::testing::Test {
 protected:
  // TZ belongs to the whole process, and tzset makes the C library take up the new value, so local
  // days and hours fall on UTC boundaries whatever zone the machine is in.
  ArchiveSyncTest() : state_(make_app_state(root_.path())) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    clock_ = std::make_shared<ManualClock>();
    // The services and clock_ share one object: code under test reads the time through the
    // services, while the test reaches it here under its concrete type.
    state_->services->clock = clock_;
    state_->services->provide(std::make_shared<archive::ArchiveLock>());  // a lock of its own
    archive::install_timeline_archive(*state_->services);
  }

  const std::filesystem::path& root() const { return root_.path(); }

  static history::LocalHistoryVersion make_version(std::string id, uint64_t ts_ms) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts_ms;
    v.reason = "saved";
    v.size_bytes = 10;
    return v;
  }

  // The versions keep the order the caller gives; nothing is sorted here.
  static history::LocalHistory make_doc(std::string drive_id, std::string file_name,
                                        std::vector<history::LocalHistoryVersion> versions) {
    auto doc = history::new_local_history(std::move(drive_id), std::move(file_name));
    doc.versions = std::move(versions);
    return doc;
  }

  // Writes `doc` as it stands at `abs` (no hook runs).
  static void write_doc_at(const std::filesystem::path& abs, const history::LocalHistory& doc) {
    auto written = write_file_atomic_at(abs, kit::to_json_pretty(doc));
    // ASSERT leaves only this function. The calling test runs on with the failure recorded, unless
    // it checks for that itself.
    ASSERT_TRUE(written.ok()) << written.error().message;
  }
  // Writes `doc` at its current path under the history root (no hook runs).
  void write_doc(const history::LocalHistory& doc) const {
    // The path comes from the document's own drive id and file name, so changing either in `doc`
    // writes another file.
    auto abs = resolve_data_path(root(), history::local_history_rel_path(doc.drive_id, doc.file_name));
    ASSERT_TRUE(abs.ok());
    write_doc_at(*abs, doc);
  }

  // The version ids the archive holds for one file, sorted.
  std::vector<std::string> archived_ids(std::string_view drive_id, std::string_view file_name) const {
    // The fixed order makes the result comparable with a plain list, whatever order the versions
    // were archived in.
    return strings("SELECT v.version_id FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id "
                   "WHERE f.drive_id = ?1 AND f.file_name = ?2 ORDER BY v.version_id",
                   {std::string(drive_id), std::string(file_name)});
  }
  // One integer read from the archive (-1 when the statement gives no row or fails).
  int64_t archive_int(const std::string& sql, std::vector<std::string> binds = {}) const {
    // Failures are not recorded here, so a caller should compare with an exact value: -1 stands
    // for a failed session, a bad statement and a missing row alike.
    auto session = archive::open_archive_session(*state_);
    if (!session.ok()) return -1;
    auto stmt = archive::SqliteStatement::prepare(session->conn.handle(), sql);
    if (!stmt.ok()) return -1;
    // SQLite numbers its parameters from 1, so binds[0] goes to ?1.
    for (size_t i = 0; i < binds.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), binds[i]);
    auto row = stmt->step();
    return row.ok() && *row ? stmt->column_int64(0) : -1;
  }
  // Gives the first column of each row as text, in the statement's order. A session or statement
  // that cannot be had fails the test and gives an empty list.
  std::vector<std::string> strings(const std::string& sql, std::vector<std::string> binds = {}) const {
    std::vector<std::string> out;
    auto session = archive::open_archive_session(*state_);
    EXPECT_TRUE(session.ok());
    // EXPECT does not stop the function, so the result is tested again before it is used.
    if (!session.ok()) return out;
    auto stmt = archive::SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error().message);
    if (!stmt.ok()) return out;
    for (size_t i = 0; i < binds.size(); ++i) stmt->bind_text(static_cast<int>(i + 1), binds[i]);
    while (true) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      out.push_back(stmt->column_text(0));
    }
    return out;
  }

  // The part of the catalogue that holds a file's entries.
  history::ArchiveActivityCatalog catalog_part(std::string_view drive_id, std::string_view file_name) const {
    auto loaded = history::load_archive_catalog_file(root(), history::archive_catalog_part_rel(drive_id, file_name));
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? **loaded : history::ArchiveActivityCatalog{};
  }

  // The whole catalogue its parts make together, gathered in the order of their paths:
  // the counts of a period added up (min and max over the parts), the lists joined.
  history::ArchiveActivityCatalog catalog() const {
    // A missing parts directory gives an empty catalogue: the error_code form of the iterator sets
    // `ec` instead of throwing, and the loop is not entered.
    history::ArchiveActivityCatalog whole;
    const auto parts = data_file(history::kArchiveActivityCatalogPartsRel);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(parts, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".json") files.push_back(it->path());
    }
    // Directory order is unspecified. Sorting fixes the order of the joined lists and which part
    // wins when a file_versions key occurs twice.
    std::sort(files.begin(), files.end());
    const auto add_periods = [](auto& into, const auto& from) {
      for (const auto& [key, entry] : from) {
        auto& sum = into[key];
        // A new entry has a count of 0 and its min_ts means nothing yet, so the first part's value
        // is taken as it is. With parts starting at 100 and 50, the sum holds 100, then 50. This
        // must come before the count is raised.
        sum.min_ts = sum.version_count == 0 ? entry.min_ts : std::min(sum.min_ts, entry.min_ts);
        sum.max_ts = std::max(sum.max_ts, entry.max_ts);
        sum.version_count += entry.version_count;
        sum.annotated_count += entry.annotated_count;
      }
    };
    for (const auto& file : files) {
      const auto rel = std::filesystem::relative(file, root()).string();
      auto loaded = history::load_archive_catalog_file(root(), rel);
      EXPECT_TRUE(loaded.ok()) << rel;
      // A part that does not load fails the test but is left out, so the others are still
      // gathered.
      if (!loaded.ok()) continue;
      const auto& part = **loaded;
      add_periods(whole.years, part.years);
      add_periods(whole.months, part.months);
      add_periods(whole.days, part.days);
      add_periods(whole.hours, part.hours);
      for (const auto& [day, refs] : part.day_files) {
        auto& list = whole.day_files[day];
        list.insert(list.end(), refs.begin(), refs.end());
      }
      whole.annotated.insert(whole.annotated.end(), part.annotated.begin(), part.annotated.end());
      // Assigned, not joined: a later part replaces the whole list of an equal key.
      for (const auto& [key, stubs] : part.file_versions) whole.file_versions[key] = stubs;
    }
    return whole;
  }

  std::filesystem::path data_file(std::string_view rel) const {
    auto path = resolve_data_path(root(), rel);
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : std::filesystem::path();
  }

  // Reads the bytes unchanged. A file that cannot be opened gives an empty string, so check that
  // it exists where the difference matters.
  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Keep this first: members are built in order, and state_ is made from this folder's path. It is
  // also destroyed last, after the state that works in it.
  TempFolder root_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace kelvo::testing
