/*
 * Tests how a restored version gets the pictures of its source version. A test saves a document
 * with source and target versions, calls the copy, and then checks the picture files on disk as
 * well as the thumb_rel that the reloaded document records for the target. Source and target may
 * lie under different roots, and a staged target uses other names, so the expected paths differ
 * from test to test. The last test covers the lenient document load, which gives no value where a
 * strict load would report an error.
 */
#include "capture/restored_thumbnails.h"

#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"
#include "history/documents/document_load.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_lock_stripes.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

class RestoredThumbnails : public testing::StoredVersionsTest {
 protected:
  // Replaces the fixture's file before a test builds any path. The name has a folder part, so the
  // stored paths are derived from more than a bare file name.
  RestoredThumbnails() { file_ = "art/Cover.psb"; }

  // The ASSERT returns from this helper only. After a failed save the test itself goes on, with
  // the failure recorded.
  void save(const history::LocalHistory& doc) {
    auto saved = history::local_history_persist(*state_, history::local_history_rel_path(drive_, file_), doc, config_);
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }
  history::LocalHistory reload() const { return *history::local_history_load(data_.path(), drive_, file_); }
  // Returns a reference into doc, so the document has to outlive its use. For an unknown id the
  // failure is recorded and the first version stands in, which needs a document with at least one
  // version.
  const history::LocalHistoryVersion& version_in(const history::LocalHistory& doc, std::string_view id) const {
    for (const auto& v : doc.versions)
      if (v.id == id) return v;
    ADD_FAILURE() << "no version " << id;
    return doc.versions.front();
  }
  // A source version "a" whose thumbnail (and optionally high-quality one) is stored.
  history::LocalHistoryVersion source_with_thumb(bool with_hq, const fs::path& root) {
    auto a = full_version("a", 1000, "same", root);
    // Only the main picture is recorded in the version. The high-quality one is just placed at the
    // path derived from the same drive, file and version id.
    a.thumb_rel = history::version_thumb_rel_path(drive_, file_, "a");
    put(in_root(root, a.thumb_rel), "thumb-of-a");
    if (with_hq) put(in_root(root, history::version_thumb_hq_rel_path(drive_, file_, "a")), "hq-of-a");
    return a;
  }
};

// The target starts without a thumb_rel. After the copy both files exist under b's own names with
// a's bytes, and the document points to the main one.
TEST_F(RestoredThumbnails, CopiesBothThumbnailsToTheCompositeNamesAndRecordsThumbRel) {
  save(doc_of({source_with_thumb(true, primary()), full_version("b", 2000, "same")}));
  auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, "a", "b");
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_TRUE(*copied);
  const std::string thumb = history::version_thumb_rel_path(drive_, file_, "b");
  EXPECT_TRUE(thumb.ends_with("b.thumb.comp.png"));
  EXPECT_EQ(slurp(in_root(primary(), thumb)), "thumb-of-a");
  EXPECT_EQ(slurp(in_root(primary(), history::version_thumb_hq_rel_path(drive_, file_, "b"))), "hq-of-a");
  EXPECT_TRUE(history::version_thumb_hq_rel_path(drive_, file_, "b").ends_with(".thumb.comp.hq.png"));
  EXPECT_EQ(version_in(reload(), "b").thumb_rel, thumb);
}

// The copy is one write of the file's history: its document is read once (no other
// copy is read when it holds both versions), whether a thumbnail is copied or not.
TEST_F(RestoredThumbnails, EveryCopyParsesTheHistoryOnce) {
  // Version c has no thumbnail. The second case therefore copies nothing, but still has to read
  // the document once to find that out.
  save(doc_of({source_with_thumb(true, primary()), full_version("b", 2000, "same"), full_version("c", 3000, "same")}));
  const struct {
    const char* source;
    const char* target;
    bool copied;
  } cases[] = {{"a", "b", true}, {"c", "b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, c.source, c.target);
    // Measured before any reload, since reload() parses the document as well.
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    ASSERT_TRUE(copied.ok()) << copied.error().message;
    EXPECT_EQ(*copied, c.copied);
  }
  // The second case also had b as its target, yet b keeps the thumbnail from the first: a source
  // without a picture does not clear the target's.
  EXPECT_EQ(version_in(reload(), "b").thumb_rel, history::version_thumb_rel_path(drive_, file_, "b"));
  EXPECT_EQ(version_in(reload(), "c").thumb_rel, "");
}

TEST_F(RestoredThumbnails, CopyingWithoutTheFilesLockFailsAndChangesNothing) {
  save(doc_of({source_with_thumb(true, primary()), full_version("b", 2000, "same")}));
  fs::create_directories(
      history::history_stripe_lock_file(data_.path(), history::history_lock_stripe_index(drive_, file_)));
  // Source, target and picture are all present, so only the folder in place of the lock file stops
  // the copy. Neither the picture file nor the thumb_rel may appear in that case.
  auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, "a", "b");
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().message, "io_error");
  EXPECT_FALSE(fs::exists(in_root(primary(), history::version_thumb_rel_path(drive_, file_, "b"))));
  EXPECT_EQ(version_in(reload(), "b").thumb_rel, "");
}

// The high-quality picture is optional. Its absence is no error, the result is still true, and no
// high-quality file is made for the target.
TEST_F(RestoredThumbnails, MissingHighQualityThumbnailStillCopiesTheMainOne) {
  save(doc_of({source_with_thumb(false, primary()), full_version("b", 2000, "same")}));
  auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, "a", "b");
  ASSERT_TRUE(copied.ok());
  EXPECT_TRUE(*copied);
  EXPECT_FALSE(fs::exists(in_root(primary(), history::version_thumb_hq_rel_path(drive_, file_, "b"))));
  EXPECT_EQ(version_in(reload(), "b").thumb_rel, history::version_thumb_rel_path(drive_, file_, "b"));
}

// The target b exists in every round and only the source varies: b itself has no thumbnail,
// "blank" records only white space, "gone" records a path without a file, and "nobody" is not in
// the document. Each gives a successful false and not an error.
TEST_F(RestoredThumbnails, NothingToCopyIsFalseAndWritesNothing) {
  auto blank = full_version("blank", 500, "same");
  blank.thumb_rel = "  \t";
  auto missing_file = full_version("gone", 600, "same");
  missing_file.thumb_rel = history::version_thumb_rel_path(drive_, file_, "gone");
  save(doc_of({blank, missing_file, full_version("b", 2000, "same")}));
  const std::string before = slurp(in_root(primary(), history::local_history_rel_path(drive_, file_)));
  for (const char* source : {"b", "blank", "gone", "nobody"}) {
    auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, source, "b");
    ASSERT_TRUE(copied.ok()) << source;
    EXPECT_FALSE(*copied) << source;
  }
  EXPECT_EQ(slurp(in_root(primary(), history::local_history_rel_path(drive_, file_))), before);
  EXPECT_FALSE(fs::exists(in_root(primary(), history::version_thumb_rel_path(drive_, file_, "b"))));
}

TEST_F(RestoredThumbnails, TargetKnownOnlyToAnotherPoolsCopyUsesTheMergedDocument) {
  // The primary document lacks "b"; the pool's copy has it, and "a" lies in the pool.
  auto a = source_with_thumb(true, pool());
  // The pool id tells the copy under which root a's pictures lie. They were put under the pool's
  // root only.
  a.storage_pool_id = "pool_a";
  save(doc_of({a}));
  // Written directly instead of through save(), so that the pool's copy can differ from the
  // primary one by holding b.
  put(in_root(pool(), history::local_history_rel_path(drive_, file_)),
      kit::to_json_pretty(doc_of({a, full_version("b", 2000, "same")})));
  auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, "a", "b");
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  EXPECT_TRUE(*copied);
  // Read from the source's pool, written to the target's (the primary root).
  EXPECT_EQ(slurp(in_root(primary(), history::version_thumb_rel_path(drive_, file_, "b"))), "thumb-of-a");
  // The reloaded document has to contain both versions, with b now carrying its thumb_rel,
  // although the primary copy began with a alone.
  const auto merged = reload();
  EXPECT_EQ(merged.versions.size(), 2u);
  EXPECT_EQ(version_in(merged, "b").thumb_rel, history::version_thumb_rel_path(drive_, file_, "b"));
}

TEST_F(RestoredThumbnails, StagedTargetGetsTheStagedNamesUnderTheDataRoot) {
  auto b = full_version("b", 2000, "same");
  // The staging folder in this path is what marks the version as staged. The two leading blanks
  // check that it is recognized all the same.
  b.snapshot_rel = "  Metadata/cloud_upload_staging/x/y/b.manifest.json";
  save(doc_of({source_with_thumb(true, primary()), b}));
  auto copied = restore_copy_version_thumbnails(*state_, config_, drive_, file_, "a", "b");
  ASSERT_TRUE(copied.ok()) << copied.error().message;
  // Copied into a string because the reloaded document is a temporary that ends with this
  // statement.
  const std::string thumb = version_in(reload(), "b").thumb_rel;
  EXPECT_TRUE(thumb.starts_with("Metadata/cloud_upload_staging/"));
  EXPECT_TRUE(thumb.ends_with("/b.thumb.png"));
  EXPECT_EQ(slurp(data_.path() / thumb), "thumb-of-a");
  std::string hq = thumb;
  // The 10 is the length of ".thumb.png", so "b.thumb.png" becomes "b.thumb.hq.png" in the same
  // folder.
  hq.replace(hq.find(".thumb.png"), 10, ".thumb.hq.png");
  EXPECT_EQ(slurp(data_.path() / hq), "hq-of-a");
}

// Three states of the same path are tried in turn: no document, a file that is not JSON, and a
// good document. The first two both give no value, so a caller cannot tell them apart.
TEST_F(RestoredThumbnails, LenientLoadGivesNoneForABrokenDocument) {
  EXPECT_EQ(local_history_load_or_none(*state_, drive_, file_), std::nullopt);
  put(in_root(primary(), history::local_history_rel_path(drive_, file_)), "{ not json");
  EXPECT_EQ(local_history_load_or_none(*state_, drive_, file_), std::nullopt);
  save(doc_of({full_version("b", 2000, "same")}));
  const auto loaded = local_history_load_or_none(*state_, drive_, file_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->versions.size(), 1u);
}

}  // namespace
}  // namespace kelvo::capture
