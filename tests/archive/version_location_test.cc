// Where a version's bytes lie: the history documents first, then the archive, then the
// storage pools' folders, and the cloud history's rules on top.
#include "archive/version_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/file_history_lookup.h"
#include "archive/history_sync.h"
#include "archive_sync_fixture.h"
#include "history/versions/version_paths.h"
#include "support/storage_pool_setup.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

// Shared by the versions in these tests, so when two copies of one version compete, their time
// cannot decide between them.
constexpr uint64_t kLocationTime = 1741503600000;

// Sets up a data root whose primary History folder is joined by one secondary pool, which appears
// in results as pool_b. Tests place documents, archive rows and files separately, so that each
// place a version can be found in is present or absent as the case needs.
class VersionLocationTest : public testing::ArchiveSyncTest {
 protected:
  VersionLocationTest() : pool_(root() / "pool-b") {
    config_ = testing::save_one_secondary_pool(root(), pool_);
  }
  // Puts an empty file at the History-relative `rel` under `history_root`.
  static void put_file(const fs::path& history_root, const std::string& rel) {
    // History-relative paths begin with "History/", but the root passed in already is that folder,
    // in the primary place as in a pool. Keeping the prefix would nest a second History below it.
    // The path must have the prefix, as it is cut by length without a look at its text.
    const std::string rest = rel.substr(std::string("History/").size());
    ASSERT_TRUE(write_file_atomic_at(history_root / rest, "bytes").ok());
  }
  fs::path primary() const { return data_file("History"); }
  // The caller supplies the folder name for the file, so a test can choose between the current and
  // the legacy form of it.
  fs::path pool_doc_path(const std::string& drive, const std::string& segment) const {
    return pool_ / "local" / history::drive_path_segment(drive) / segment / "history.json";
  }

  fs::path pool_;
  history::HistoryStoragePoolsConfig config_;
};

TEST_F(VersionLocationTest, TheDocumentAnswersFirstWithItsPathsCompletedFromThePools) {
  auto v = make_version("v1", kLocationTime);
  // The document names a snapshot but no thumbnail, which leaves the thumbnail path to be filled
  // in from the pool.
  v.snapshot_rel = history::version_snapshot_rel_path("d1", "a.psd", "v1");
  v.cloud_version_id = "  ";  // blank: absent
  v.content_hash = std::string(64, 'c');
  write_doc(make_doc("d1", "a.psd", {v}));
  // Finding the thumbnail here supplies both the missing path and the pool id pool_b. The snapshot
  // path recorded in the document stays as it is.
  put_file(pool_, history::version_thumb_rel_path("d1", "a.psd", "v1"));
  auto location = timeline_resolve_version_location(*state_, "d1", "a.psd", "v1");
  ASSERT_TRUE(location.ok()) << location.error();
  EXPECT_EQ(location->source, (VersionSource{v.snapshot_rel, history::version_thumb_rel_path("d1", "a.psd", "v1"),
                                             std::nullopt, "pool_b", v.content_hash}))
      << "the content hash comes with the paths, for the reader to check";
  // The document comes back with the paths when it was the source. The archive case below has none
  // to give.
  ASSERT_TRUE(location->history.has_value());
  EXPECT_EQ(location->history->versions.size(), 1u);
  // A document that lacks the version is not found there.
  EXPECT_EQ(timeline_resolve_version_location(*state_, "d1", "a.psd", "other").error(), "version_not_found");
}

TEST_F(VersionLocationTest, WithoutADocumentTheArchiveRowOfTheSameFileAnswers) {
  auto v = make_version("v1", kLocationTime);
  v.snapshot_rel = "";
  v.thumb_rel = "History/local/d1/a.psd/v1.thumb.png";
  v.storage_pool_id = " ";
  v.cloud_version_id = "cloud-9";
  // Drive and file name are stored with stray spaces, yet the lookup with clean names has to find
  // the row.
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc(" d1", "a.psd ", {v})).ok());
  auto location = timeline_resolve_version_location(*state_, "d1", "a.psd", "v1");
  ASSERT_TRUE(location.ok()) << location.error();
  EXPECT_EQ(location->source, (VersionSource{"", v.thumb_rel, "cloud-9", std::nullopt}))
      << "the row's paths as they are, empty ones included; a blank pool is absent";
  EXPECT_FALSE(location->history.has_value());
}

// Both files have a version called v1, so a match on the version id alone would return the other
// file's snapshot. The row counts only if drive and file agree as well.
TEST_F(VersionLocationTest, AnotherFilesArchiveRowIsPassedOverForThePools) {
  auto v = make_version("v1", kLocationTime);
  v.snapshot_rel = "History/local/d1/other.psd/v1.bin";
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc("d1", "other.psd", {v})).ok());
  put_file(pool_, history::version_thumb_rel_path("d1", "a.psd", "v1"));
  // No snapshot file exists, only a manifest, and its path then takes the snapshot's place in the
  // result.
  put_file(primary(), history::version_manifest_rel_path("d1", "a.psd", "v1"));
  auto location = timeline_resolve_version_location(*state_, "d1", "a.psd", "v1");
  ASSERT_TRUE(location.ok()) << location.error();
  EXPECT_EQ(location->source, (VersionSource{history::version_manifest_rel_path("d1", "a.psd", "v1"),
                                             history::version_thumb_rel_path("d1", "a.psd", "v1"), std::nullopt,
                                             "pool_b"}))
      << "the thumbnail's secondary pool wins over the content's primary root";
}

// Starts with all three places able to answer, each with a different snapshot path, and removes
// them one at a time. The path returned shows which place replied.
TEST_F(VersionLocationTest, FallsBackFromTheDocumentToTheArchiveToThePools) {
  auto in_doc = make_version("v1", kLocationTime);
  in_doc.snapshot_rel = "History/local/d1/a.psd/from-document.bin";
  in_doc.thumb_rel = "History/local/d1/a.psd/from-document.png";
  auto in_archive = in_doc;
  in_archive.snapshot_rel = "History/local/d1/a.psd/from-archive.bin";
  in_archive.thumb_rel = "History/local/d1/a.psd/from-archive.png";
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc("d1", "a.psd", {in_archive})).ok());
  write_doc(make_doc("d1", "a.psd", {in_doc}));
  put_file(primary(), history::version_snapshot_rel_path("d1", "a.psd", "v1"));
  // Gives the path or the error as one string, so that a single comparison covers finding and
  // failing.
  auto where = [&] {
    auto source = resolve_version_source(*state_, "d1", "a.psd", "v1", std::nullopt);
    return source.ok() ? source->snapshot_rel : source.error();
  };
  // Nothing was written at the path named in the document, so a recorded path is returned without
  // the file having to exist.
  EXPECT_EQ(where(), in_doc.snapshot_rel);
  fs::remove(data_file(history::local_history_rel_path("d1", "a.psd")));
  EXPECT_EQ(where(), in_archive.snapshot_rel);
  // Syncing a document without versions takes the file's row out of the archive, which leaves the
  // pool folders as the last place to look.
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc("d1", "a.psd", {})).ok());
  EXPECT_EQ(where(), history::version_snapshot_rel_path("d1", "a.psd", "v1"));
  fs::remove(data_file(history::version_snapshot_rel_path("d1", "a.psd", "v1")));
  EXPECT_EQ(where(), "version_not_found");
}

TEST_F(VersionLocationTest, NothingAnywhereIsVersionNotFound) {
  EXPECT_EQ(timeline_resolve_version_location(*state_, "d1", "a.psd", "v1").error(), "version_not_found");
  EXPECT_EQ(resolve_version_source(*state_, "d1", "a.psd", "v1", std::nullopt).error(), "version_not_found");
}

TEST_F(VersionLocationTest, CloudRulesOfTheSource) {
  auto v = make_version("v1", kLocationTime);
  v.snapshot_rel = history::version_snapshot_rel_path("d1", "a.psd", "v1");
  v.cloud_version_id = "doc-cloud";
  write_doc(make_doc("d1", "a.psd", {v}));
  struct Case {
    const char* name;
    std::string drive, version;
    std::optional<std::string> cloud;
    Result<VersionSource> expected;
  };
  const VersionSource cloud_only{"", "", "c-7", std::nullopt};
  // A cloud id recorded in the document outranks the one passed in. For live_guard_slot the passed
  // id is the only source, so without it the version is not found. On the cloud drive the version
  // id itself serves as the cloud id. Ids and drive are trimmed first: " c-7 " becomes c-7, and a
  // blank one counts as absent.
  const std::vector<Case> cases = {
      {"the document's cloud id stays", "d1", "v1", std::string("given"),
       VersionSource{v.snapshot_rel, "", "doc-cloud", std::nullopt}},
      {"the slot with a cloud id", "d1", "live_guard_slot", std::string(" c-7 "), cloud_only},
      {"the slot without", "d1", "live_guard_slot", std::nullopt, failure("version_not_found")},
      {"the cloud drive, spaced", "  __cloud_history_server__ ", " c-7", std::nullopt, cloud_only},
      {"a blank cloud id gives way to the drive rule", "__cloud_history_server__", "c-7", std::string("  "),
       cloud_only},
      {"a blank version on the cloud drive", "__cloud_history_server__", "  ", std::nullopt,
       failure("version_not_found")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = resolve_version_source(*state_, c.drive, "a.psd", c.version, c.cloud);
    // Has to stop the test on a mismatch, because the branches below read either the value or the
    // error of both results.
    ASSERT_EQ(source.ok(), c.expected.ok());
    if (source.ok()) {
      EXPECT_EQ(*source, *c.expected);
    } else {
      EXPECT_EQ(source.error(), c.expected.error());
    }
  }
}

TEST_F(VersionLocationTest, AmongCopiesTheVersionWithTheMostWinsAndTheLaterOnEqualTerms) {
  const fs::path pool_copy = pool_doc_path("d1", history::sanitize_file_path_segment("a.psd"));
  auto thumb_only = make_version("v1", kLocationTime);
  thumb_only.thumb_rel = "History/local/d1/a.psd/v1.thumb.png";
  // The note plays no part in the choice. It marks the copy, so the checks can tell which one was
  // returned.
  thumb_only.note = "history root";
  auto with_snapshot = make_version("v1", kLocationTime);
  with_snapshot.snapshot_rel = "History/local/d1/a.psd/v1.bin";
  with_snapshot.note = "pool";

  // The pool's copy holds the snapshot; the history root's (not taken at once: neither
  // a snapshot nor a cloud id) only the thumbnail. The snapshot wins, in either order.
  write_doc(make_doc("d1", "a.psd", {thumb_only}));
  write_doc_at(pool_copy, make_doc("d1", "a.psd", {with_snapshot}));
  EXPECT_EQ(timeline_resolve_history_doc(*state_, "d1", "a.psd", "v1")->versions[0].note, "pool");

  // Equal flags: the later copy, the pool's.
  auto pool_thumb = thumb_only;
  pool_thumb.note = "pool";
  write_doc_at(pool_copy, make_doc("d1", "a.psd", {pool_thumb}));
  // Both copies now have a thumbnail and no snapshot, so the tie goes to the pool, which is read
  // after the history root.
  EXPECT_EQ(timeline_resolve_history_doc(*state_, "d1", "a.psd", "v1")->versions[0].note, "pool");

  // A history root copy with the snapshot is taken at once.
  auto root_snapshot = with_snapshot;
  root_snapshot.note = "history root";
  write_doc(make_doc("d1", "a.psd", {root_snapshot}));
  write_doc_at(pool_copy, make_doc("d1", "a.psd", {with_snapshot}));
  // The copies are equal again, and by the rule for ties the pool's would win. Getting the root's
  // shows that a root copy with a snapshot ends the search before the pool is considered.
  EXPECT_EQ(timeline_resolve_history_doc(*state_, "d1", "a.psd", "v1")->versions[0].note, "history root");
  EXPECT_FALSE(timeline_resolve_history_doc(*state_, "d1", "a.psd", "v2").has_value());
}

TEST_F(VersionLocationTest, FileHistoryIsFoundInAPoolUnderTheLegacyFolderName) {
  const std::string name = "보고서.psd";
  // The document exists only under the legacy folder name, so the lookup must try that name too
  // and not just the current one.
  write_doc_at(pool_doc_path("d1", history::legacy_file_path_segment(name)),
               make_doc("d1", name, {make_version("v1", kLocationTime)}));
  auto found = resolve_archive_file_history_path(root(), "d1", name);
  ASSERT_TRUE(found.has_value());
  // The name is the full one stored in the document. It has to be compared with the name asked
  // for, since one legacy folder can stand for several files.
  EXPECT_EQ(found->file_name, name);
  // The same folder also serves another Korean name; that document is not this file's.
  EXPECT_FALSE(resolve_archive_file_history_path(root(), "d1", "기획서.psd").has_value());
  EXPECT_FALSE(resolve_archive_file_history_path(root(), "d1", "none.psd").has_value());
}

}  // namespace
}  // namespace kelvo::archive
