/*
 * Runs the version preview render path against a temporary data root and checks what it leaves
 * behind. A test first writes a snapshot and a one-version history through add_version, then
 * renders with the request it gets back, and compares the answered bytes with the thumbnails,
 * history document and kept pictures on disk. Work files lie in a private temporary folder that is
 * found without the data root, so they are told apart by drive name, and each history is given a
 * drive of its own.
 */
#include "previews/preview_render_cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/sha256.h"
#include "base/text.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_paths.h"
#include "os/folders/private_temp_dir.h"
#include "previews/kept_pictures.h"
#include "previews/thumb_frame.h"
#include "previews/version_preview.h"
#include "support/diagnostic_log_lines.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;

// A data root with hand-written histories (the content as full snapshots) for the
// render path; no drive, so nothing falls back to a live file.
class PreviewRenderCacheFixture : public ::testing::Test {
 protected:
  // The first eight characters of rel are dropped and the rest is joined under the history root. A
  // shorter rel would make substr throw.
  fs::path abs(const std::string& rel) const { return history_root(root_.path()) / rel.substr(8); }

  // Builds a new history holding just this version, with no thumbnail or frame set, so whatever a
  // test later finds in those fields was written by the render. The returned request points at the
  // snapshot just stored.
  PreviewRenderRequest add_version(const std::string& drive, const std::string& file_name, const std::string& id,
                                   const std::string& content, uint32_t side) {
    history::LocalHistory doc = history::new_local_history(drive, file_name);
    history::LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = 1000;
    v.reason = "saved";
    v.snapshot_rel = history::version_snapshot_rel_path(drive, file_name, id);
    testing::put(abs(v.snapshot_rel), content);
    doc.versions.push_back(v);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(drive, file_name), doc, pools_)
                    .ok());
    return PreviewRenderRequest{VersionPreviewTarget{drive, file_name, id, {v.snapshot_rel, "", {}, {}}}, pools_, side};
  }

  // Work files of `drive` left in the private temporary folder.
  static int work_files_left(const std::string& drive) {
    auto dir = desktop::ensure_private_temp_dir();
    // With -1 a folder that cannot be opened fails the comparison with 0 instead of passing as no
    // files left.
    if (!dir.ok()) return -1;
    int left = 0;
    for (const auto& e : fs::directory_iterator(*dir)) {
      // A prefix match: a drive whose name merely extends this one would be counted too, so drives
      // checked this way need names that no other drive here begins with.
      if (e.path().filename().string().starts_with("vprev_" + sanitize_key_component(drive))) ++left;
    }
    return left;
  }

  // Must stay declared before state_, whose initialiser reads its path; members are destroyed in
  // reverse, so the state reference is released before the folder.
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  history::HistoryStoragePoolsConfig pools_;
};

TEST(PreviewRenderNamesTest, KeyComponentsKeysAndWorkFileNames) {
  // The space becomes an underscore, while the trailing slash and the two non-ASCII bytes leave
  // nothing at the end. With only slashes, as in the next check, a single underscore remains, so a
  // component is not empty.
  EXPECT_EQ(sanitize_key_component("Drive 1/\xC3\x84"), "Drive_1");
  EXPECT_EQ(sanitize_key_component("///"), "_");
  EXPECT_EQ(sanitize_key_component(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(sanitize_key_component("a.b-c_d"), "a.b-c_d");
  EXPECT_EQ(preview_coalescing_key("Drive 1", "art/Plan.psd", "v 1", 1280), "Drive_1::art_Plan.psd::v_1@1280");
  // The work file keeps the extension of the source with its case, but not its base name; a name
  // without an extension gets .bin.
  EXPECT_EQ(preview_work_file_name("d", "Plan.PSD", "v1", 640, "7-3"), "vprev_d_v1_640-7-3.PSD");
  EXPECT_EQ(preview_work_file_name("d", "Makefile", "v1", 640, "1"), "vprev_d_v1_640-1.bin");
}

TEST_F(PreviewRenderCacheFixture, APngAbove640IsStoredAsTheHighQualityThumbnailOnly) {
  auto request = add_version("drive-rc-png", "shot.png", "v1", testing::make_test_png(1600, 1000), 1280);
  auto png = render_version_preview_cached(*state_, request);
  ASSERT_TRUE(png.ok()) << png.error();
  const std::string hq = history::version_thumb_hq_rel_path("drive-rc-png", "shot.png", "v1");
  // The stored thumbnail must be the answered picture byte for byte, not a second encoding of it.
  EXPECT_EQ(testing::slurp(abs(hq)), *png);
  EXPECT_FALSE(fs::exists(abs(history::version_thumb_rel_path("drive-rc-png", "shot.png", "v1"))));
  EXPECT_EQ(work_files_left("drive-rc-png"), 0);
}

// A picture smaller than the side asked is drawn enlarged for the view that asked, but
// that drawing is never stored as its high-quality thumbnail.
TEST_F(PreviewRenderCacheFixture, AnEnlargedPictureIsNeverStoredAsTheHighQualityThumbnail) {
  auto request = add_version("drive-rc-small", "cover.png", "v1", testing::make_test_png(320, 200), 1200);
  auto png = render_version_preview_cached(*state_, request);
  ASSERT_TRUE(png.ok()) << png.error();
  // The longer side grows from 320 to 1200, a factor of 3.75, which takes the height from 200 to
  // 750.
  EXPECT_EQ(preview_png_dimensions(*png), (std::optional<std::pair<uint32_t, uint32_t>>{{1200, 750}}));
  EXPECT_FALSE(fs::exists(abs(history::version_thumb_hq_rel_path("drive-rc-small", "cover.png", "v1"))));
  EXPECT_EQ(work_files_left("drive-rc-small"), 0);
}

TEST_F(PreviewRenderCacheFixture, APsdStoresBothThumbnailsTheNormalOneFramedAt640) {
  testing::PsdCompositeSpec spec;
  spec.width = 1500;
  spec.height = 1000;
  auto request = add_version("drive-rc-psd", "art.psd", "v1", testing::make_test_psd_composite(spec), 1280);
  auto png = render_version_preview_cached(*state_, request);
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(testing::slurp(abs(history::version_thumb_hq_rel_path("drive-rc-psd", "art.psd", "v1"))), *png);
  const std::string normal_rel = history::version_thumb_rel_path("drive-rc-psd", "art.psd", "v1");
  auto normal = preview_png_dimensions(testing::slurp(abs(normal_rel)));
  ASSERT_TRUE(normal.has_value());
  // Heights are cut, not rounded: 1000 * 640 / 1500 is 426.67 and gives 426. In the same way 1280
  // gives 853 and 320 gives 213.
  EXPECT_EQ(*normal, (std::pair{640u, 426u}));
  EXPECT_EQ(preview_png_dimensions(*png), (std::pair{1280u, 853u}));
  auto doc = history::local_history_load(root_.path(), "drive-rc-psd", "art.psd");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->versions.at(0).thumb_rel, normal_rel);  // attached to the version
  // The frame is the document's own width, not the thumbnail's 640. value_or(0) turns a missing
  // frame into a plain mismatch.
  EXPECT_EQ(doc->thumb_frame_w.value_or(0), 1500u);

  // At 640 the very picture answered is the stored normal thumbnail.
  auto at640 = add_version("drive-rc-psd3", "art.psd", "v1", testing::make_test_psd_composite(spec), 640);
  auto png640 = render_version_preview_cached(*state_, at640);
  ASSERT_TRUE(png640.ok());
  EXPECT_EQ(testing::slurp(abs(history::version_thumb_rel_path("drive-rc-psd3", "art.psd", "v1"))), *png640);
  EXPECT_FALSE(fs::exists(abs(history::version_thumb_hq_rel_path("drive-rc-psd3", "art.psd", "v1"))));

  // At 320 the answer is framed at 320 and the stored one at 640.
  auto small = add_version("drive-rc-psd2", "art.psd", "v1", testing::make_test_psd_composite(spec), 320);
  auto png320 = render_version_preview_cached(*state_, small);
  ASSERT_TRUE(png320.ok());
  EXPECT_EQ(preview_png_dimensions(*png320), (std::pair{320u, 213u}));
  EXPECT_EQ(preview_png_dimensions(testing::slurp(abs(history::version_thumb_rel_path("drive-rc-psd2", "art.psd",
                                                                                     "v1")))),
            (std::pair{640u, 426u}));
}

// A render's framings and the thumbnail it attaches are one write of the file's
// history: the document is read once, at every size.
TEST_F(PreviewRenderCacheFixture, ARenderParsesTheHistoryOnce) {
  testing::PsdCompositeSpec spec;
  spec.width = 1500;
  spec.height = 1000;
  for (const uint32_t side : {1280u, 640u, 320u}) {
    SCOPED_TRACE(side);
    // A drive for each side, so no round finds a thumbnail or frame stored by the one before.
    const std::string drive = "drive-rc-count-" + std::to_string(side);
    auto request = add_version(drive, "art.psd", "v1", testing::make_test_psd_composite(spec), side);
    // The counter belongs to this thread, so the render has to be called directly here. It is read
    // after add_version, and the difference is taken before the load below, which would otherwise
    // add to it.
    const uint64_t before = history::local_history_parses_on_this_thread();
    ASSERT_TRUE(render_version_preview_cached(*state_, request).ok());
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    auto doc = history::local_history_load(root_.path(), drive, "art.psd");
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->versions.at(0).thumb_rel, history::version_thumb_rel_path(drive, "art.psd", "v1"));
    EXPECT_EQ(doc->thumb_frame_w.value_or(0), 1500u);
  }
}

// A history that cannot be opened leaves the picture unframed; such a picture is not
// kept, as its key names the file's frame and would be served later as framed.
TEST_F(PreviewRenderCacheFixture, APictureIsNotKeptWhenItsHistoryCannotBeOpened) {
  const std::string content = testing::make_test_png(400, 300);
  auto request = add_version("drive-rc-nohist", "shot.png", "v1", content, 128);
  const fs::path doc = abs(history::local_history_rel_path("drive-rc-nohist", "shot.png"));
  // The file has to go first, as create_directories cannot make a folder where a file lies. The
  // inner folder keeps the outer one from being empty, so a plain remove cannot clear it.
  fs::remove(doc);
  fs::create_directories(doc / "in-the-way");  // a folder where the document lies
  // The key carries the picture's own size, 400 x 300, as the frame, next to the content hash and
  // the side of 128.
  request.keep_as = KeptPictureKey{sha256_hex(content), "png", 128, 400, 300};
  auto png = render_version_preview_cached(*state_, request);
  // The lost history must not fail the request: the picture is still answered, only not kept.
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_FALSE(fs::exists(kept_picture_path(root_.path(), *request.keep_as)));
}

TEST_F(PreviewRenderCacheFixture, AFailedRenderLeavesNoWorkFile) {
  auto request = add_version("drive-rc-bad", "model.xyz", "v1", "geometry", 640);
  auto png = render_version_preview_cached(*state_, request);
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.error(), "preview_not_supported");
  EXPECT_EQ(work_files_left("drive-rc-bad"), 0);
}

// Nothing forces the two requests to overlap, so one materialisation must be enough both when the
// second waits for the first and when it comes after it.
TEST_F(PreviewRenderCacheFixture, TwoConcurrentRequestsForOneKeyMaterialiseOnceWithIdenticalBytes) {
  auto request = add_version("drive-rc-two", "big.png", "v1", testing::make_test_png(3000, 2000), 1280);
  // Built from the same drive, file, version and side as the request; the two are passed
  // separately, so they have to agree.
  const std::string key = preview_coalescing_key("drive-rc-two", "big.png", "v1", 1280);
  testing::DiagnosticLogLines diagnostics(state_->root);
  auto a = std::async(std::launch::async, [&] { return preview_coalesced(*state_, key, request); });
  auto b = std::async(std::launch::async, [&] { return preview_coalesced(*state_, key, request); });
  auto ra = a.get();
  auto rb = b.get();
  // Read only after both results are in, so the lines of both requests can be counted.
  const std::string log = diagnostics.text();
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(*ra, *rb);
  const std::string line =
      "[perf] history_get_version_preview cache=materialize drive=drive-rc-two file=big.png versionId=v1 maxPx=1280\n";
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // Searches past the first line for the shorter text, so a second materialisation with other
  // values would be caught too. Had the first line been missing, the start would wrap to a small
  // offset, but the test has failed by then.
  EXPECT_EQ(log.find("cache=materialize", first + line.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvo::previews
