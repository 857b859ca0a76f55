#include "capture/capture_thumbnails.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <mutex>

#include "history/stored_versions_fixture.h"
#include "previews/png_codec.h"
#include "previews/version_thumb_drawing.h"
#include "previews/version_thumb_files.h"
#include "previews/version_thumb_queue.h"
#include "support/psd_test_document.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

// Records every job instead of rendering it.
class RecordingThumbQueue final : public previews::VersionThumbQueue {
 public:
  void enqueue(previews::VersionThumbJob job, previews::ThumbQueuePriority priority) override {
    std::lock_guard lock(mutex);
    jobs.push_back(std::move(job));
    priorities.push_back(priority);
  }
  // Keeps every drawing let go: the caller never waits for one.
  void let_go(std::shared_ptr<const previews::VersionThumbDrawing> drawing) override {
    std::lock_guard lock(mutex);
    let_go_drawings.push_back(std::move(drawing));
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<const previews::VersionThumbDrawing>> let_go_drawings;
  std::vector<previews::VersionThumbJob> jobs;
  std::vector<previews::ThumbQueuePriority> priorities;
};

class CaptureThumbnails : public testing::StoredVersionsTest {
 protected:
  CaptureThumbnails() {
    file_ = "art/Poster.PSD";
    state_->services->provide<previews::VersionThumbQueue>(queue_);
  }

  // A version of `content` stored as a full snapshot, its thumbnails taken and queued
  // the way the store does it.
  history::LocalHistoryVersion capture(history::LocalHistory& doc, const std::string& content,
                                       std::optional<std::string> pool_id = std::nullopt,
                                       std::string snapshot_rel = {}) {
    auto v = full_version("v_1", 1000, content, pool_id ? pool() : primary());
    if (pool_id) v.storage_pool_id = *pool_id;
    if (!snapshot_rel.empty()) v.snapshot_rel = snapshot_rel;
    checkpoint_write_thumbnails(*state_, config_, doc, drive_, file_, v, content);
    checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, fs::path("/work/src/Poster.PSD"));
    return v;
  }

  std::shared_ptr<RecordingThumbQueue> queue_ = std::make_shared<RecordingThumbQueue>();
};

TEST_F(CaptureThumbnails, PsdGetsCompositeThumbnailAndCanvasSizeAndNoJob) {
  history::LocalHistory doc = doc_of({});
  const auto v = capture(doc, testing::make_test_psd());
  EXPECT_EQ(v.thumb_rel, history::version_thumb_rel_path(drive_, file_, "v_1"));
  EXPECT_TRUE(v.thumb_rel.starts_with("History/local/"));
  EXPECT_TRUE(v.thumb_rel.ends_with("v_1.thumb.comp.png"));
  const auto png = previews::decode_png_rgba(testing::slurp(in_root(primary(), v.thumb_rel)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 160u);
  EXPECT_EQ(png->height, 106u);
  EXPECT_EQ(doc.thumb_frame_w, 1200u);
  EXPECT_EQ(doc.thumb_frame_h, 800u);
  EXPECT_TRUE(queue_->jobs.empty());
}

TEST_F(CaptureThumbnails, ThumbnailLandsInTheVersionsPoolOrBesideTheStagedManifest) {
  history::LocalHistory doc = doc_of({});
  const auto pooled = capture(doc, testing::make_test_psd(), "pool_a");
  EXPECT_TRUE(fs::is_regular_file(in_root(pool(), pooled.thumb_rel)));
  EXPECT_FALSE(fs::exists(in_root(primary(), pooled.thumb_rel)));

  const std::string staged_manifest = "Metadata/cloud_upload_staging/x/y/v_1.manifest.json";
  const auto staged = capture(doc, testing::make_test_psd(), std::nullopt, staged_manifest);
  EXPECT_EQ(staged.thumb_rel, previews::staged_version_thumb_rel_path(drive_, file_, "v_1"));
  EXPECT_TRUE(staged.thumb_rel.ends_with("/v_1.thumb.png"));
  EXPECT_TRUE(fs::is_regular_file(data_.path() / staged.thumb_rel));
  EXPECT_TRUE(queue_->jobs.empty());
}

TEST_F(CaptureThumbnails, CanvasSizeIsRecordedOnlyWhenBothSidesAreKnownAndNoneIsStored) {
  const struct {
    const char* name;
    uint32_t header_w, header_h;
    std::optional<uint32_t> stored_w, stored_h;
    std::optional<uint32_t> want_w, want_h;
  } cases[] = {
      {"new frame", 3000, 2000, std::nullopt, std::nullopt, 3000u, 2000u},
      {"width 0 records none", 0, 2000, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"existing frame kept", 3000, 2000, 10u, 20u, 10u, 20u},
      {"half a frame is no frame", 3000, 2000, 0u, 500u, 3000u, 2000u},
  };
  for (const auto& c : cases) {
    history::LocalHistory doc = doc_of({});
    doc.thumb_frame_w = c.stored_w;
    doc.thumb_frame_h = c.stored_h;
    testing::PsdTestSpec spec;
    spec.canvas_width = c.header_w;
    spec.canvas_height = c.header_h;
    const auto v = capture(doc, testing::make_test_psd(spec));
    EXPECT_FALSE(v.thumb_rel.empty()) << c.name;  // the thumbnail is written either way
    EXPECT_EQ(doc.thumb_frame_w, c.want_w) << c.name;
    EXPECT_EQ(doc.thumb_frame_h, c.want_h) << c.name;
  }
}

TEST_F(CaptureThumbnails, UnusablePreviewLeavesNoThumbnailAndQueuesTheVersion) {
  testing::PsdTestSpec none;
  none.thumbnail_resource = 0;
  testing::PsdTestSpec placeholder;  // a 16 x 16 header picture: too small to stand in
  placeholder.jpeg = testing::make_test_jpeg(16, 16);
  const std::string truncated = testing::make_test_psd().substr(0, 200);
  for (const std::string& content : {testing::make_test_psd(none), testing::make_test_psd(placeholder), truncated}) {
    history::LocalHistory doc = doc_of({});
    const auto v = capture(doc, content);
    EXPECT_TRUE(v.thumb_rel.empty());
    EXPECT_EQ(doc.thumb_frame_w, std::nullopt);
  }
  EXPECT_EQ(queue_->jobs.size(), 3u);
  EXPECT_FALSE(fs::exists(in_root(primary(), history::version_thumb_rel_path(drive_, file_, "v_1"))));
}

TEST_F(CaptureThumbnails, OtherFormatsAreAlwaysQueuedOnTheNormalQueue) {
  const std::string psd = testing::make_test_psd();  // even with a Photoshop preview inside
  for (const char* name : {"photo.jpg", "report.DOCX"}) {
    file_ = name;
    history::LocalHistory doc = doc_of({});
    auto v = capture(doc, psd);
    EXPECT_TRUE(v.thumb_rel.empty()) << name;
    // A thumbRel some other step set does not spare the job.
    v.thumb_rel = "History/local/x.thumb.png";
    checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, std::nullopt);
  }
  ASSERT_EQ(queue_->jobs.size(), 4u);
  const auto& first = queue_->jobs[0];
  EXPECT_EQ(first.data_root, data_.path());
  EXPECT_EQ(first.drive_id, drive_);
  EXPECT_EQ(first.file_name, "photo.jpg");
  EXPECT_EQ(first.version_id, "v_1");
  EXPECT_EQ(first.source_path, fs::path("/work/src/Poster.PSD"));
  EXPECT_EQ(queue_->jobs[3].file_name, "report.DOCX");
  EXPECT_EQ(queue_->jobs[3].source_path, std::nullopt);
  for (auto p : queue_->priorities) EXPECT_EQ(p, previews::ThumbQueuePriority::normal);
}

// Only a kind that may have a picture is queued: a sound or a disk image would have
// its version read again (a delta one written out whole) for no picture. A name
// without an extension has no kind to draw (the job draws through a descriptor's path,
// which has none either). A PDF and an Illustrator file have their first page drawn. A
// version larger than its kind is drawn from is not queued either.
TEST_F(CaptureThumbnails, KindsWithoutAPictureAreNotQueued) {
  for (const char* name : {"take.wav", "brochure.pdf", "disk.IMG", "scene.blend", "logo.AI", "notes"}) {
    file_ = name;
    history::LocalHistory doc = doc_of({});
    capture(doc, "bytes of " + std::string(name));
  }
  ASSERT_EQ(queue_->jobs.size(), 2u);
  EXPECT_EQ(queue_->jobs[0].file_name, "brochure.pdf");
  EXPECT_EQ(queue_->jobs[1].file_name, "logo.AI");

  const struct {
    const char* name;
    uint64_t bytes;
    bool queued;
  } sizes[] = {{"huge.png", (512ull << 20) + 1, false}, {"edge.png", 512ull << 20, true},
               {"huge.pdf", (256ull << 20) + 1, false}, {"huge.docx", (64ull << 20) + 1, false},
               {"huge.txt", 20ull << 30, true}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    file_ = s.name;
    queue_->jobs.clear();
    auto v = full_version("v_1", 1000, "x");
    v.size_bytes = s.bytes;
    checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, std::nullopt);
    EXPECT_EQ(queue_->jobs.size(), s.queued ? 1u : 0u);
  }
}

// The stamp the capture hashed its file at goes with the job as its proof, with the
// version's content hash, also without a source path (a descriptor read: the job finds
// the file again as the drive's); without a stamp or a hash there is nothing to prove.
TEST_F(CaptureThumbnails, TheHashedStampGoesWithTheSourceAsItsProof) {
  file_ = "shot.png";
  auto v = full_version("v_1", 1000, "x");
  v.content_hash = std::string(64, 'a');
  const history::FileContentStamp stamp{1, 2, 3, 4, 5};
  checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, fs::path("/work/src/shot.png"), stamp);
  checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, std::nullopt, stamp);
  checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, fs::path("/work/src/shot.png"));
  v.content_hash.reset();
  checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, fs::path("/work/src/shot.png"), stamp);
  ASSERT_EQ(queue_->jobs.size(), 4u);
  const previews::VersionThumbSourceProof proof{1, 2, 3, 4, 5, std::string(64, 'a')};
  EXPECT_EQ(queue_->jobs[0].source_proof, proof);
  EXPECT_EQ(queue_->jobs[1].source_proof, proof);
  EXPECT_EQ(queue_->jobs[1].source_path, std::nullopt);
  for (size_t i = 2; i < 4; ++i) EXPECT_EQ(queue_->jobs[i].source_proof, std::nullopt) << i;
}

// The pictures drawn while a version was stored go with its job only beside the proof
// of the file they were drawn from; otherwise (no stamp, or the hash lost to a change of
// the file) the drawing is handed to the queue to let go, never waited for by the
// capture, which holds the file's stripe and often the history index lock.
TEST_F(CaptureThumbnails, ADrawingTheJobDoesNotTakeIsHandedToTheQueueToLetGo) {
  file_ = "notes.txt";
  const fs::path notes = data_.path() / "notes.txt";
  testing::put(notes, "the notes\n");
  const history::FileContentStamp stamp{1, 2, 3, 4, 5};
  struct Case {
    const char* what;
    bool stamped;
    bool hashed;
    bool taken;
  } cases[] = {{"proven", true, true, true}, {"no stamp", false, true, false}, {"hash lost", true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_->jobs.clear();
    queue_->let_go_drawings.clear();
    auto drawing = previews::VersionThumbDrawing::start(::open(notes.c_str(), O_RDONLY | O_CLOEXEC), file_, 0, 0);
    ASSERT_TRUE(drawing);
    const previews::VersionThumbDrawing* started = drawing.get();
    auto v = full_version("v_1", 1000, "x");
    if (c.hashed) v.content_hash = std::string(64, 'a');
    checkpoint_enqueue_thumbnail_job(*state_, drive_, file_, v, notes,
                                     c.stamped ? std::optional(stamp) : std::nullopt, std::move(drawing));
    ASSERT_EQ(queue_->jobs.size(), 1u);
    EXPECT_EQ(queue_->jobs[0].drawing.get(), c.taken ? started : nullptr);
    ASSERT_EQ(queue_->let_go_drawings.size(), c.taken ? 0u : 1u);
    if (!c.taken) EXPECT_EQ(queue_->let_go_drawings[0].get(), started);
  }
}

TEST_F(CaptureThumbnails, AThumbnailAlreadySetIsKept) {
  history::LocalHistory doc = doc_of({});
  auto v = full_version("v_1", 1000, "x");
  v.thumb_rel = "History/local/kept.thumb.comp.png";
  checkpoint_write_thumbnails(*state_, config_, doc, drive_, file_, v, testing::make_test_psd());
  EXPECT_EQ(v.thumb_rel, "History/local/kept.thumb.comp.png");
  EXPECT_EQ(doc.thumb_frame_w, std::nullopt);
}

}  // namespace
}  // namespace kelvo::capture
