// The program's services carry the timeline archive: every version a capture records
// is indexed, and the archive's rows follow the file's history document.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/program_services.h"
#include "archive/archive_database.h"
#include "archive/sqlite_statement.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "history/documents/document_load.h"
#include "history/index/archive_catalog_file.h"
#include "history/records/archive_activity_catalog.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

// Captures versions through record_local_version into a temporary data root, then checks that the
// returned ids, the file's history document, the archive's SQL rows and the archive catalog agree.
// The constructor attaches the services to the state before a test body runs, so the captures go
// through them. Each archive query opens its own session on that same state.
class TimelineArchiveCaptureTest : public ::testing::Test {
 protected:
  TimelineArchiveCaptureTest() : state_(make_app_state(root_.path())) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    state_->services = make_program_services(nullptr, /*memory_keyring=*/true);
  }

  // Returns the new version's id, or an empty string after a non-fatal failure, so the test runs
  // on. The drive id here must match the literal in archived_ids.
  std::string capture(const std::string& file_name, const std::string& content) {
    capture::RecordVersionRequest request;
    request.drive_id = "drive-a";
    request.file_name = file_name;
    request.reason = "manual_backup";
    request.content = content;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item.id : std::string();
  }

  // The archive's version ids of one file, sorted; its FTS rows matching `term`.
  std::vector<std::string> archived_ids(const std::string& file_name) const {
    return texts("SELECT v.version_id FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id "
                 "WHERE f.drive_id = 'drive-a' AND f.file_name = ?1 ORDER BY v.version_id",
                 file_name);
  }
  // Binds `bound` as ?1 and collects the first column of the rows. A failed open or prepare fails
  // the test and gives an empty list.
  std::vector<std::string> texts(const std::string& sql, const std::string& bound) const {
    std::vector<std::string> out;
    auto session = archive::open_archive_session(*state_);
    EXPECT_TRUE(session.ok());
    if (!session.ok()) return out;
    auto stmt = archive::SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok());
    if (!stmt.ok()) return out;
    stmt->bind_text(1, bound);
    // row.ok() tells whether the step worked and *row whether it produced a row; the loop ends
    // when either is false.
    for (auto row = stmt->step(); row.ok() && *row; row = stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }

  // Declared before state_, which is built from its path; members are destroyed in reverse, so the
  // fixture lets go of the state before the folder.
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_;
};

TEST_F(TimelineArchiveCaptureTest, EveryCapturedVersionAppearsInTheArchive) {
  std::vector<std::string> ids;
  for (const char* content : {"first draft", "second draft", "third draft"}) {
    ids.push_back(capture("poster/cover.txt", content));
  }
  // This lands at ids[3], which the three-element `captured` below leaves out.
  ids.push_back(capture("notes.txt", "other file"));
  auto doc = history::local_history_load(root_.path(), "drive-a", "poster/cover.txt");
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> in_doc;
  for (const auto& v : doc->versions) in_doc.push_back(v.id);
  std::sort(in_doc.begin(), in_doc.end());
  std::vector<std::string> captured(ids.begin(), ids.begin() + 3);
  std::sort(captured.begin(), captured.end());
  EXPECT_EQ(in_doc, captured);
  EXPECT_EQ(archived_ids("poster/cover.txt"), captured);
  EXPECT_EQ(archived_ids("notes.txt"), (std::vector<std::string>{ids[3]}));
  // None of the contents holds "cover", only the file name of the first three captures, so 3 of
  // the 4 versions match.
  EXPECT_EQ(texts("SELECT version_id FROM timeline_versions_fts WHERE timeline_versions_fts MATCH ?1",
                  "\"cover\"")
                .size(),
            3u)
      << "found by text";

  auto catalog = history::load_archive_catalog_file(
      root_.path(), history::archive_catalog_part_rel("drive-a", "poster/cover.txt"));
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ((*catalog)->file_versions.at(history::archive_catalog_file_key("drive-a", "poster/cover.txt")).size(), 3u);
}

}  // namespace
}  // namespace kelvo
