// Rebuilding the archive from every history document on disk.
#include "archive/catalog_rebuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/history_sync.h"
#include "archive_sync_fixture.h"
#include "history/location/storage_pools_config.h"
#include "support/storage_pool_setup.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

// Tests of the archive rebuild, which walks the history documents on disk and writes the archive
// again from them. Each test first lays out documents, and sometimes stale rows or obstacles,
// under the fixture's data root, then calls archive_catalog_rebuild and checks both the counts it
// returns and the rows it left. One test may run the rebuild in a forked child, so its outcome
// comes back as an exit code and its rows are checked through the archive on disk.
constexpr uint64_t kRebuildMorning = 1741503600000;  // 2025-03-09T07:00:00Z

class CatalogRebuildTest : public testing::ArchiveSyncTest {
 protected:
  // Takes the local root as an argument so that one helper can place a document in any pool: the
  // primary keeps its documents under History/local, the secondary pool below directly under
  // local.
  fs::path doc_path(const fs::path& local_root, const history::LocalHistory& doc) const {
    return local_root / history::drive_path_segment(doc.drive_id) /
           history::sanitize_file_path_segment(doc.file_name) / "history.json";
  }
  fs::path primary_local() const { return data_file("History/local"); }
};

TEST_F(CatalogRebuildTest, IndexesEveryDocumentOfEveryPoolAndDeletesTheCatalogue) {
  auto a = make_doc("d1", "a.psd", {make_version("a1", kRebuildMorning), make_version("a2", kRebuildMorning + 1)});
  a.versions[1].tags = {"  "};  // counts as annotated here (any tag)
  write_doc(a);
  const fs::path pool = root() / "pool-b";
  (void)testing::save_one_secondary_pool(root(), pool);
  auto b = make_doc("d2", "b.psd", {make_version("b1", kRebuildMorning + 2)});
  b.versions[0].pinned = true;
  write_doc_at(doc_path(pool / "local", b), b);
  write_doc(make_doc("d1", "_kelvo/state.json", {make_version("x1", kRebuildMorning)}));  // the program's own
  // Text that does not parse: the document counts as scanned but gives no versions, and must not
  // fail the rebuild.
  ASSERT_TRUE(write_file_atomic_at(doc_path(primary_local(), make_doc("d1", "broken.psd", {})), "{no").ok());
  // Stale rows and a catalogue from before.
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc("d9", "old.psd", {make_version("o1", 5)})).ok());
  ASSERT_TRUE(fs::exists(data_file(history::archive_catalog_part_rel("d9", "old.psd"))));
  // And the whole catalogue an older data root kept.
  ASSERT_TRUE(write_file_atomic_at(data_file(history::kArchiveActivityCatalogRel), "{}").ok());

  auto rebuilt = archive_catalog_rebuild(*state_);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  // Scanned: a.psd, b.psd, state.json and broken.psd, so 4. Indexed: a1, a2 and b1, so 3, as x1 is
  // left out. Annotated: a2 by its blank tag and b1 by its pin, so 2.
  EXPECT_EQ(*rebuilt, (ArchiveRebuildResult{.files_scanned = 4, .versions_indexed = 3, .annotated_count = 2}));
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(archived_ids("d2", "b.psd"), (std::vector<std::string>{"b1"}));
  EXPECT_TRUE(archived_ids("d9", "old.psd").empty()) << "the archive was emptied first";
  // The three versions lie milliseconds apart in one year; o1, at 5 ms, would have belonged to a
  // much earlier one.
  EXPECT_EQ(archive_int("SELECT version_count FROM timeline_period_rollups WHERE period_kind = 'year'"), 3);
  EXPECT_FALSE(fs::exists(data_file(history::kArchiveActivityCatalogRel)));
  EXPECT_FALSE(fs::exists(data_file(history::kArchiveActivityCatalogPartsRel)));
}

TEST_F(CatalogRebuildTest, StopsAtTheFileBudgetAsPartial) {
  for (int i = 0; i < 3; ++i) {
    write_doc(make_doc("d1", "f" + std::to_string(i) + ".psd", {make_version("v" + std::to_string(i), kRebuildMorning + i)}));
  }
  auto rebuilt = archive_catalog_rebuild(*state_, {.max_files = 2});
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(rebuilt->partial);
  EXPECT_EQ(rebuilt->files_scanned, 2u);
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_versions"), 2) << "what was indexed stays";
}

TEST_F(CatalogRebuildTest, StopsAtTheTimeBudgetAsPartial) {
  write_doc(make_doc("d1", "a.psd", {make_version("v1", kRebuildMorning)}));
  clock_->step(std::chrono::milliseconds(1));
  // A budget already spent when the walk reaches the first drive.
  auto rebuilt = archive_catalog_rebuild(*state_, {.time = std::chrono::milliseconds(-1)});
  // Running out of budget is a success marked partial, not an error, even when no document was
  // reached.
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(rebuilt->partial);
  EXPECT_EQ(rebuilt->files_scanned, 0u);
}

// Runs `body` as an unprivileged user, where a folder's permissions hold: in this
// process when it is not root, else in a child that gives the data root to "nobody"
// and drops to that user. The body's exit code (0: as expected).
int rebuild_test_run_unprivileged(const fs::path& data_root, const std::function<int()>& body) {
  // Root can normally list a folder of mode 0, which would hide the failure the body wants to
  // provoke.
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(data_root)) {
    if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return 90;
  }
  if (::lchown(data_root.c_str(), kNobody, kNobody) != 0) return 91;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since after setuid the process may no longer change it. Leaving
    // through _exit keeps the child from running the fixture's teardown on the parent's files.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(92);
    ::_exit(body());
  }
  int status = 0;
  // The test for a failed fork comes first: waitpid given -1 would wait for any child. A child
  // ended by a signal has no exit code and also gives 93.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 93;
  return WEXITSTATUS(status);
}

TEST_F(CatalogRebuildTest, AFolderThatCannotBeListedIsSkippedAndCountedTheRestIsIndexed) {
  write_doc(make_doc("d1", "a.psd", {make_version("a1", kRebuildMorning)}));
  write_doc(make_doc("d2", "b.psd", {make_version("b1", kRebuildMorning)}));
  write_doc(make_doc("d3", "c.psd", {make_version("c1", kRebuildMorning)}));
  const fs::path drive_folder = primary_local() / history::drive_path_segment("d2");
  const int code = rebuild_test_run_unprivileged(root(), [&] {
    if (::chmod(drive_folder.c_str(), 0) != 0) return 10;
    // The mode is put back before the result is judged, so a failed rebuild does not leave the
    // folder closed to cleanup.
    auto rebuilt = archive_catalog_rebuild(*state_);
    ::chmod(drive_folder.c_str(), 0755);
    if (!rebuilt.ok()) return 11;
    return *rebuilt == ArchiveRebuildResult{.files_scanned = 2, .versions_indexed = 2, .folders_skipped = 1} ? 0 : 12;
  });
  ASSERT_EQ(code, 0);
  // Files on both other drives must be there, so the walk has to go on past the closed folder in
  // whatever order the drives are listed.
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(archived_ids("d2", "b.psd").empty());
  EXPECT_EQ(archived_ids("d3", "c.psd"), (std::vector<std::string>{"c1"}));
}

TEST_F(CatalogRebuildTest, AnUnreadableArchiveFailsTheRebuild) {
  // A folder at the archive's own path cannot be opened as a database, and having a child it
  // cannot be cleared by a plain remove either.
  fs::create_directories(data_file(kTimelineArchiveRel) / "blocker");
  auto rebuilt = archive_catalog_rebuild(*state_);
  EXPECT_FALSE(rebuilt.ok());
}

}  // namespace
}  // namespace kelvo::archive
