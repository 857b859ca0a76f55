/*
 * Checks where version thumbnails are stored, how their bytes reach disk and when a history
 * document records them. Path helpers turn a drive, file name and version id into a relative path,
 * either under History/local or in the upload staging folder. write_version_thumb puts bytes at
 * such a path; attach_preview_as_thumb also records the path in the version's thumb_rel if that is
 * still empty. High-quality thumbnails are written but not recorded. Tests that need a stored
 * history share a fixture that persists two versions, and they reload the document from disk to
 * see what was recorded.
 */
#include "previews/version_thumb_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

TEST(VersionThumbFilesTest, StagedPathHasNoCompositeNameAndTheLocalSegments) {
  const std::string local = history::version_thumb_rel_path("drive-1", "Design.PSD", "v_1");
  const std::string staged = staged_version_thumb_rel_path("drive-1", "Design.PSD", "v_1");
  EXPECT_TRUE(local.ends_with(".thumb.comp.png"));
  ASSERT_TRUE(staged.starts_with("Metadata/cloud_upload_staging/"));
  // The comparison below cuts fixed lengths off both paths. The staged one loses 29 characters in
  // front, its prefix without the last slash, and 14 behind for "/v_1.thumb.png"; the local one
  // loses 13 for "History/local" and 19 for "/v_1.thumb.comp.png". A version id of another length
  // would change the 14 and the 19.
  EXPECT_TRUE(staged.ends_with("/v_1.thumb.png"));
  // The same drive and file segments as the local path.
  EXPECT_EQ(staged.substr(29, staged.size() - 29 - 14), local.substr(13, local.size() - 13 - 19));
  EXPECT_TRUE(is_staged_rel_path("  " + staged));
  EXPECT_FALSE(is_staged_rel_path(local));
}

TEST(VersionThumbFilesTest, WritesLocalAndStagedThumbnailsAndRefusesDotDot) {
  testing::TempFolder root;
  auto state = make_app_state(root.path());
  const history::HistoryStoragePoolsConfig pools;
  const std::string local = history::version_thumb_rel_path("d", "a.png", "v");
  ASSERT_TRUE(write_version_thumb(*state, pools, "one", local, std::nullopt).ok());
  ASSERT_TRUE(write_version_thumb(*state, pools, "two", local, std::nullopt).ok());
  // The second write replaces the first. substr(8) drops the leading "History/", because that
  // folder is already joined on.
  EXPECT_EQ(testing::slurp(state->root / "History" / local.substr(8)), "two");
  const std::string staged = staged_version_thumb_rel_path("d", "a.png", "v");
  ASSERT_TRUE(write_version_thumb(*state, pools, "s", staged, std::nullopt).ok());
  EXPECT_EQ(testing::slurp(state->root / staged), "s");
  // This path would resolve to History/x.png, still inside History, yet the ".." segment alone
  // gets it refused.
  const auto refused = write_version_thumb(*state, pools, "x", "History/local/../x.png", std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "invalid_path");
  // Nothing is left in the temporary folders.
  for (const auto& dir : {state->root / "tmp" / "thumb_write"}) {
    // is_empty throws for a path that does not exist, so the folder is looked into only when it is
    // there.
    if (std::filesystem::exists(dir)) {
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
  }
}


TEST(VersionThumbFilesTest, ThumbnailNamesByKindAndStaging) {
  const std::string staged_snapshot = "  Metadata/cloud_upload_staging/d/f/v.bin";
  // A .psd or .psb name gets ".comp" whatever its case, but only on local paths: the same
  // Design.PSD loses it in staging. "design.psdx" shows that the whole extension has to match, not
  // just its first letters.
  const struct {
    const char* name;
    std::string rel;
    const char* suffix;
  } cases[] = {
      {"psd normal", history::version_thumb_rel_path("d", "Design.PSD", "v"), "/v.thumb.comp.png"},
      {"psd hq", version_thumb_hq_rel_path_for("d", "Design.PSD", "v", "History/local/x.bin"), "/v.thumb.comp.hq.png"},
      {"psb hq", history::version_thumb_hq_rel_path("d", "big.psb", "v"), "/v.thumb.comp.hq.png"},
      {"psdx plain", history::version_thumb_rel_path("d", "design.psdx", "v"), "/v.thumb.png"},
      {"no extension plain", history::version_thumb_hq_rel_path("d", "design", "v"), "/v.thumb.hq.png"},
      {"staged psd normal", staged_version_thumb_rel_path("d", "Design.PSD", "v"), "/v.thumb.png"},
      {"staged psd hq", version_thumb_hq_rel_path_for("d", "Design.PSD", "v", staged_snapshot), "/v.thumb.hq.png"},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.rel.ends_with(c.suffix)) << c.name << ": " << c.rel;
  EXPECT_TRUE(version_thumb_hq_rel_path_for("d", "Design.PSD", "v", staged_snapshot)
                  .starts_with("Metadata/cloud_upload_staging/"));
}

// Stores a history of a.png with two versions that differ in one point: v1 has no thumbnail path
// and v2 already has one. GoogleTest builds a new fixture for each test, so an attach in one test
// does not show in another.
class VersionThumbAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    history::LocalHistory doc = history::new_local_history("d", "a.png");
    for (const char* id : {"v1", "v2"}) {
      history::LocalHistoryVersion v;
      v.id = id;
      v.timestamp_ms = 1000;
      v.reason = "saved";
      doc.versions.push_back(v);
    }
    doc.versions[1].thumb_rel = "History/local/old.thumb.png";
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path("d", "a.png"), doc, pools_));
  }
  std::string thumb_rel_of(const char* id) {
    auto doc = history::local_history_load(state_->root, "d", "a.png");
    for (const auto& v : doc->versions)
      if (v.id == id) return v.thumb_rel;
    return "<none>";
  }
  // Must stay above state_, whose initializer calls root_.path(); members are initialized in the
  // order they are declared.
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  history::HistoryStoragePoolsConfig pools_;
};

TEST_F(VersionThumbAttachTest, AttachRecordsThePathOnlyWhenTheVersionHasNone) {
  const auto rel = attach_preview_as_thumb(*state_, pools_, "d", "a.png", "v1", "png-1", std::nullopt, "");
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, history::version_thumb_rel_path("d", "a.png", "v1"));
  EXPECT_EQ(thumb_rel_of("v1"), *rel);
  EXPECT_EQ(testing::slurp(state_->root / "History" / rel->substr(8)), "png-1");

  const auto kept = attach_preview_as_thumb(*state_, pools_, "d", "a.png", "v2", "png-2", std::nullopt, "");
  ASSERT_TRUE(kept.has_value());  // written and returned, the recorded path left
  EXPECT_EQ(thumb_rel_of("v2"), "History/local/old.thumb.png");
  EXPECT_EQ(testing::slurp(state_->root / "History" / kept->substr(8)), "png-2");

  const std::string staged = "Metadata/cloud_upload_staging/x/y/v1.bin";
  // An id that is not in the history, an empty picture and the live guard slot each give no path
  // back.
  EXPECT_FALSE(attach_preview_as_thumb(*state_, pools_, "d", "a.png", "v9", "png", std::nullopt, "").has_value());
  EXPECT_FALSE(attach_preview_as_thumb(*state_, pools_, "d", "a.png", "v1", "", std::nullopt, "").has_value());
  EXPECT_FALSE(
      attach_preview_as_thumb(*state_, pools_, "d", "a.png", "live_guard_slot", "png", std::nullopt, "").has_value());
  // value_or("") accepts either no value or an empty path.
  EXPECT_EQ(attach_preview_as_thumb(*state_, pools_, "d", "b.png", "v1", "png", std::nullopt, staged).value_or(""),
            "");  // no history: written, but no version to attach to
  EXPECT_TRUE(std::filesystem::exists(state_->root / staged_version_thumb_rel_path("d", "b.png", "v1")));
}

// An attach is one write of the file's history: the document is read once, whether the
// path is recorded or the version's own is kept.
TEST_F(VersionThumbAttachTest, EveryAttachParsesTheHistoryOnce) {
  const struct {
    const char* id;
    std::string recorded;
  } cases[] = {
      {"v1", history::version_thumb_rel_path("d", "a.png", "v1")},
      {"v2", "History/local/old.thumb.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The counter belongs to the thread and keeps running, so only the difference counts.
    // thumb_rel_of loads the document too and is therefore called after the difference is taken.
    const uint64_t before = history::local_history_parses_on_this_thread();
    const auto rel = attach_preview_as_thumb(*state_, pools_, "d", "a.png", c.id, "png", std::nullopt, "");
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    EXPECT_EQ(rel.value_or(""), history::version_thumb_rel_path("d", "a.png", c.id));
    EXPECT_EQ(thumb_rel_of(c.id), c.recorded);
  }
}

TEST_F(VersionThumbAttachTest, HighQualityThumbnailsAndTheLiveGuardSlot) {
  // The slot that attach refuses is accepted here and goes to one fixed file, whose path holds
  // neither the drive nor the file name.
  write_version_thumb_hq(*state_, pools_, "d", "a.png", "live_guard_slot", "slot", std::nullopt, "");
  EXPECT_EQ(testing::slurp(state_->root / "History/live_guard/current.thumb.hq.png"), "slot");
  write_version_thumb_hq(*state_, pools_, "d", "a.png", "v1", "hq", std::nullopt, "");
  const std::string hq = history::version_thumb_hq_rel_path("d", "a.png", "v1");
  EXPECT_EQ(testing::slurp(state_->root / "History" / hq.substr(8)), "hq");
  const std::string staged = version_thumb_hq_rel_path_for("d", "a.png", "v2", "Metadata/cloud_upload_staging/z");
  write_version_thumb_hq(*state_, pools_, "d", "a.png", "v2", "staged-hq", std::nullopt,
                         "Metadata/cloud_upload_staging/z");
  EXPECT_EQ(testing::slurp(state_->root / staged), "staged-hq");
  EXPECT_EQ(thumb_rel_of("v1"), "");  // the high-quality thumbnail is never recorded
}

TEST_F(VersionThumbAttachTest, ConcurrentWritersNeverShareATemporaryAndAFailedWriteLeavesNone) {
  const std::string rel = history::version_thumb_rel_path("d", "a.png", "v1");
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Each thread writes 4096 copies of its own letter, 'a' to 'h', so a file mixed from two
      // writers would hold more than one letter.
      const std::string bytes(4096, char('a' + t));
      for (int i = 0; i < 25; ++i)
        if (!write_version_thumb(*state_, pools_, bytes, rel, std::nullopt)) ++failures;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string written = testing::slurp(state_->root / "History" / rel.substr(8));
  // Fatal on a wrong size, because the next line indexes written[0].
  ASSERT_EQ(written.size(), 4096u);  // one writer's whole picture, never a mix
  EXPECT_EQ(written.find_first_not_of(written[0]), std::string::npos);
  // A target that is a folder makes the rename fail; its temporary is removed.
  const std::string blocked = history::version_thumb_rel_path("d", "a.png", "v2");
  std::filesystem::create_directories(state_->root / "History" / blocked.substr(8) / "inside");
  EXPECT_FALSE(write_version_thumb(*state_, pools_, "x", blocked, std::nullopt).ok());
  // Covers the 200 concurrent writes as well as the failed one.
  EXPECT_TRUE(std::filesystem::is_empty(history_root(state_->root) / "tmp" / "thumb_write"));
}

}  // namespace
}  // namespace kelvo::previews
