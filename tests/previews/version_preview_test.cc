/*
 * Checks where the preview of a file's version comes from: thumbnails stored in the history root,
 * a rendering of the version's own content, or a rendering of the live file when that content
 * cannot be fetched. The fixture writes snapshots and history documents into temporary folders,
 * and the tests put thumbnails beside them before asking for a side in pixels. What comes back is
 * compared by its bytes where a stored picture is expected and by its colours where one is
 * rendered. The last test covers the rules for sizes and file extensions without any history.
 */
#include "previews/version_preview.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_paths.h"
#include "previews/png_codec.h"
#include "previews/thumb_frame.h"
#include "previews/version_preview_sources.h"
#include "previews/version_thumb_files.h"
#include "support/diagnostic_log_lines.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPreviewDrive = "drive-vprev";

// Red stays at 230 and blue at 40, with only green varying from 40 to 99, so centre_red_blue can
// tell this picture from blue_gradient after scaling.
std::array<uint8_t, 3> red_gradient(uint32_t x, uint32_t y) {
  return {230, uint8_t(40 + (x + y) % 60), 40};
}
std::array<uint8_t, 3> blue_gradient(uint32_t x, uint32_t y) {
  return {40, uint8_t(40 + (x + y) % 60), 230};
}

// The centre pixel's red and blue of a PNG.
std::pair<int, int> centre_red_blue(const std::string& png) {
  auto image = decode_png_rgba(png);
  if (!image || image->width == 0) return {-1, -1};
  const size_t at = (size_t(image->height / 2) * image->width + image->width / 2) * 4;
  return {image->pixels[at], image->pixels[at + 2]};
}

// A data root with one local drive and file histories written by hand: each version's
// content as a full snapshot in the history root.
class VersionPreviewFixture : public ::testing::Test {
 protected:
  // Registers the drive by writing the drives file under the data root, with its mount path in a
  // second temporary folder. EXPECT is used because ASSERT returns from its function with a value,
  // which a constructor does not allow.
  VersionPreviewFixture() {
    fs::create_directories(drive_dir());
    DrivesFile file;
    Drive drive;
    drive.id = kPreviewDrive;
    drive.name = "Local";
    drive.type = "local";
    drive.status = "online";
    drive.local_mount_path = drive_dir().string();
    drive.mounted = true;
    file.drives = {drive};
    EXPECT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, file).ok());
  }

  fs::path drive_dir() const { return work_.path() / "drive"; }
  // Drops the first eight characters, the length of History/, and joins the rest to the history
  // root. A shorter path makes substr throw.
  fs::path abs(const std::string& rel) const { return history_root(root_.path()) / rel.substr(8); }

  // Adds version `id` of `file_name` holding `content`; returns its target.
  VersionPreviewTarget add_version(const std::string& file_name, const std::string& id, const std::string& content,
                                   std::optional<std::pair<uint32_t, uint32_t>> frame = std::nullopt) {
    // A document already on disk is loaded and extended, so several versions of one file can be
    // added; a failed load leaves the new, empty one.
    history::LocalHistory doc = history::new_local_history(kPreviewDrive, file_name);
    if (auto existing = history::local_history_load(root_.path(), kPreviewDrive, file_name); existing.ok()) {
      doc = *existing;
    }
    history::LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = 1000 + int64_t(doc.versions.size());
    v.reason = "saved";
    v.snapshot_rel = history::version_snapshot_rel_path(kPreviewDrive, file_name, id);
    testing::put(abs(v.snapshot_rel), content);
    doc.versions.push_back(v);
    // Without a frame the document keeps what it had, which for a new one stands for a file whose
    // frame was never recorded.
    if (frame) {
      doc.thumb_frame_w = frame->first;
      doc.thumb_frame_h = frame->second;
    }
    EXPECT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(kPreviewDrive, file_name),
                                               doc, pools_)
                    .ok());
    return VersionPreviewTarget{kPreviewDrive, file_name, id, {v.snapshot_rel, "", std::nullopt, std::nullopt}};
  }

  std::optional<std::string> stored(const VersionPreviewTarget& t, uint32_t side) {
    return read_stored_version_preview(*state_, pools_, t, side);
  }

  // root_ has to stand before state_, since members are initialised in the order they are declared
  // and state_ is made from its path.
  testing::TempFolder root_;
  testing::TempFolder work_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  history::HistoryStoragePoolsConfig pools_;
};

TEST_F(VersionPreviewFixture, AboveTheNormalSideAPsdWantsItsHighQualityThumbnailAndAPngFallsBackTo640) {
  const std::string normal = testing::make_test_png(640, 426);
  ASSERT_GE(normal.size(), 1024u);
  // A 1200 x 800 frame at side 640 is 640 x 426 (426.67 floored), so the stored thumbnail has just
  // the size the frame asks for.
  const auto psd = add_version("art.psd", "v1", testing::make_test_psd(), std::pair{1200u, 800u});
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "art.psd", "v1")), normal);
  // For a PSD a smaller picture is no answer to 800, even though one is stored.
  EXPECT_FALSE(stored(psd, 800).has_value());
  EXPECT_EQ(stored(psd, 640).value_or(""), normal);

  const auto png = add_version("shot.png", "v1", testing::make_test_png(1200, 800), std::pair{1200u, 800u});
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "shot.png", "v1")), normal);
  EXPECT_EQ(stored(png, 800).value_or(""), normal);  // the 640 picture, not a larger one
}

TEST_F(VersionPreviewFixture, AStoredThumbnailOfAnotherSizeOnAKnownFrameIsNotUsed) {
  const std::string normal = testing::make_test_png(640, 426);
  const auto framed = add_version("shot.png", "v1", testing::make_test_png(1200, 800), std::pair{1200u, 800u});
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "shot.png", "v1")), normal);
  // The frame at 320 is 320 x 213, so the 640 x 426 picture does not fit it and is neither
  // returned nor shrunk.
  EXPECT_FALSE(stored(framed, 320).has_value());

  const auto unframed = add_version("free.png", "v1", testing::make_test_png(1200, 800));
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "free.png", "v1")), normal);
  EXPECT_EQ(stored(unframed, 320).value_or(""), normal);  // no frame: returned unchanged
}

// Before the file's frame is recorded, a request for 1200 pixels is not answered with
// the 1280 high-quality picture: the 640 one answers, as on a known frame.
TEST_F(VersionPreviewFixture, WithoutAFrameTheHighQualityThumbnailIsNeverLargerThanAsked) {
  const std::string normal = testing::make_test_png(640, 400);
  const std::string hq = testing::make_test_png(1280, 800);
  const auto unframed = add_version("cover.png", "v1", testing::make_test_png(320, 200));
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "cover.png", "v1")), normal);
  testing::put(abs(version_thumb_hq_rel_path_for(kPreviewDrive, "cover.png", "v1", unframed.source.snapshot_rel)),
               hq);
  // 1200 is just under the picture's 1280, so it is held back; at exactly 1280 it is allowed.
  EXPECT_EQ(stored(unframed, 1200).value_or(""), normal);
  EXPECT_EQ(stored(unframed, 1280).value_or(""), hq);
  EXPECT_EQ(stored(unframed, 1600).value_or(""), hq);
}

// Before the frame is recorded, a version whose thumbnail reference names its
// high-quality picture (the pools are searched for that one first while the reference
// is blank) is not answered with that 1280 picture for 1200 pixels through the normal
// thumbnail's branch either: the 640 one answers. Nor is a high-quality picture no
// larger than the normal one (a small picture's, at its own size) preferred to it.
TEST_F(VersionPreviewFixture, WithoutAFrameNoStoredPictureLargerThanAskedAnswersThroughTheThumbnailsReference) {
  const std::string normal = testing::make_test_png(640, 400);
  const std::string hq = testing::make_test_png(1280, 800);
  auto unframed = add_version("cover.png", "v1", testing::make_test_png(320, 200));
  const std::string hq_rel = version_thumb_hq_rel_path_for(kPreviewDrive, "cover.png", "v1", unframed.source.snapshot_rel);
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "cover.png", "v1")), normal);
  testing::put(abs(hq_rel), hq);
  // With the reference pointing here, the larger picture can be reached by the normal thumbnail's
  // branch too, so the size limit has to hold there as well.
  unframed.source.thumb_rel = hq_rel;
  EXPECT_EQ(stored(unframed, 1200).value_or(""), normal);
  EXPECT_EQ(stored(unframed, 1280).value_or(""), hq);

  const std::string small_hq = testing::make_test_png(320, 200);
  testing::put(abs(hq_rel), small_hq);
  // With a blank reference the 320 picture is found under its high-quality name alone; at 320
  // against 640 it loses although it is within the limit.
  unframed.source.thumb_rel.clear();
  EXPECT_EQ(stored(unframed, 1200).value_or(""), normal);
}

// On a known frame (the normal rendering's size), the high-quality picture of a picture
// smaller than 1280 pixels is drawn at its own side: a request for more answers with
// it, as it is, not with the 640 one.
TEST_F(VersionPreviewFixture, OnAKnownFrameAnOwnSizeHighQualityPictureAnswersALargerRequest) {
  const std::string normal = testing::make_test_png(640, 512);
  const std::string hq = testing::make_test_png(1000, 800);
  const auto framed = add_version("photo.png", "v1", testing::make_test_png(1000, 800), std::pair{640u, 512u});
  testing::put(abs(history::version_thumb_rel_path(kPreviewDrive, "photo.png", "v1")), normal);
  testing::put(abs(version_thumb_hq_rel_path_for(kPreviewDrive, "photo.png", "v1", framed.source.snapshot_rel)), hq);
  EXPECT_EQ(stored(framed, 1280).value_or(""), hq);
  EXPECT_EQ(stored(framed, 1000).value_or(""), hq);
  EXPECT_EQ(stored(framed, 800).value_or(""), normal) << "never larger than asked";
  // A high-quality picture at the full side answers only at that side.
  const std::string full = testing::make_test_png(1280, 1024);
  testing::put(abs(version_thumb_hq_rel_path_for(kPreviewDrive, "photo.png", "v1", framed.source.snapshot_rel)), full);
  EXPECT_EQ(stored(framed, 1280).value_or(""), full);
  EXPECT_EQ(stored(framed, 1600).value_or(""), normal);
}

TEST_F(VersionPreviewFixture, APsdReadsOnlyItsCompositeThumbnailNameAndRecordsItsCanvasAsFrame) {
  auto psd = add_version("art.psd", "v1", testing::make_test_psd({.canvas_width = 1000, .canvas_height = 500}));
  std::string plain = history::version_thumb_rel_path(kPreviewDrive, "art.psd", "v1");
  // Fifteen is the length of .thumb.comp.png. The name must contain it, otherwise find gives npos
  // and replace throws.
  plain.replace(plain.find(".thumb.comp.png"), 15, ".thumb.png");
  psd.source.thumb_rel = plain;
  testing::put(abs(psd.source.thumb_rel), testing::make_test_png(640, 320));
  EXPECT_FALSE(stored(psd, 640).has_value());
  // add_version stored no frame, so the 1000 x 500 found now was written by the lookup itself:
  // reading a stored preview can change the history document.
  auto doc = history::local_history_load(root_.path(), kPreviewDrive, "art.psd");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->thumb_frame_w.value_or(0), 1000u);
  EXPECT_EQ(doc->thumb_frame_h.value_or(0), 500u);
}

TEST_F(VersionPreviewFixture, AFigmaSnapshotIsNotSupportedEvenWithALiveFile) {
  const auto figma = add_version("board.fig.json", "v1", "{\"doc\": 1}");
  // The live file is there so that the refusal is seen to come from the file kind, not from a lack
  // of something to render.
  testing::put(drive_dir() / "board.fig.json", "{\"doc\": 1}");
  auto made = materialize_version_preview(*state_, pools_, figma, 640, work_.path() / "p", work_.path() / "p/w",
                                          std::nullopt);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "preview_not_supported");
}

TEST_F(VersionPreviewFixture, AFileKindWithoutPreviewsIsNotSupported) {
  const auto model = add_version("model.xyz", "v1", "geometry");
  auto made = materialize_version_preview(*state_, pools_, model, 640, work_.path() / "p", work_.path() / "p/w",
                                          std::nullopt);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "preview_not_supported");
}

TEST_F(VersionPreviewFixture, TheVersionsOwnContentIsRenderedAndAnUnfetchableOneGivesTheLiveFile) {
  const auto v1 = add_version("shot.png", "v1", testing::make_test_png(300, 200, red_gradient));
  testing::put(drive_dir() / "shot.png", testing::make_test_png(300, 200, blue_gradient));
  auto made = materialize_version_preview(*state_, pools_, v1, 640, work_.path() / "p", work_.path() / "p/w",
                                          work_.path() / "p/w/target.png");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->source, work_.path() / "p/w/target.png");
  // 150 lies well between the 230 and the 40 of the gradients, leaving room for scaling to shift
  // them.
  EXPECT_GT(centre_red_blue(made->png).first, 150);  // the version's red, not the live blue

  fs::remove(abs(v1.source.snapshot_rel));
  testing::DiagnosticLogLines diagnostics(state_->root);
  ::testing::internal::CaptureStderr();
  auto live = materialize_version_preview(*state_, pools_, v1, 640, work_.path() / "p", work_.path() / "p/w",
                                          work_.path() / "p/w/target2.png");
  // Reading the text also ends the capture begun before the call, so it comes before the checks
  // that may leave the test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string log = diagnostics.text();
  EXPECT_EQ(err.find("[perf]"), std::string::npos) << "timing lines go to the diagnostic log only: " << err;
  ASSERT_TRUE(live.ok()) << live.error();
  // The live file, named through the descriptor it was opened by beneath the drive folder.
  EXPECT_EQ(fs::canonical(live->source), fs::canonical(drive_dir() / "shot.png"));
  // source goes through an open descriptor, so the result has to hold that file for as long as the
  // path is used.
  EXPECT_NE(live->held_file, nullptr);
  EXPECT_GT(centre_red_blue(live->png).second, 150);
  // The value of abs= is left out, as the temporary folder differs on each run.
  EXPECT_NE(log.find("[perf] version_preview live_file_fallback drive=drive-vprev file=shot.png abs="),
            std::string::npos)
      << log;
}

TEST_F(VersionPreviewFixture, WithoutATargetTheCopyIsNamedAfterTheFileAndKeepsTheExtensionsCase) {
  // The two escaped bytes are one letter in UTF-8 and become one underscore in the copy's name.
  // The content is no PSD, so the outcome of the rendering is ignored; only the copy counts.
  const auto plan = add_version("Plan \xC3\x84.PSD", "v1", "not a photoshop document");
  const fs::path previews = work_.path() / "previews";
  (void)materialize_version_preview(*state_, pools_, plan, 640, previews, previews / "ql_bust", std::nullopt);
  EXPECT_TRUE(fs::exists(previews / "vprev_Plan _.PSD_640.PSD"));
}

TEST_F(VersionPreviewFixture, StoredSizeOfASnapshotAndABlankPath) {
  const auto v1 = add_version("a.txt", "v1", std::string(1234, 'x'));
  auto size = stored_version_size(*state_, pools_, v1.source.snapshot_rel, std::nullopt);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, 1234u);
  auto blank = stored_version_size(*state_, pools_, "  ", std::nullopt);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "empty_snapshot_rel");
}

TEST(VersionPreviewRulesTest, SideClampAndExtensionRules) {
  // No side asked means 640; anything else is brought into 128 to 1600, so 0 becomes 128 and not
  // the default.
  const struct {
    std::optional<uint32_t> asked;
    uint32_t side;
  } sides[] = {{std::nullopt, 640}, {0, 128}, {100, 128}, {128, 128}, {129, 129}, {1600, 1600}, {5000, 1600}};
  for (const auto& c : sides) {
    EXPECT_EQ(clamp_preview_max_px(c.asked), c.side) << c.asked.value_or(999999);
  }
  // bin stands in when there is no usable extension: the dot belongs to a folder, begins the name
  // or ends it, or the bytes after it are not valid UTF-8. Only the last dot counts, so b.tar.Gz
  // gives Gz.
  const struct {
    const char* name;
    const char* ext;
  } exts[] = {{"a.PSD", "PSD"}, {"dir.v2/readme", "bin"}, {".gitignore", "bin"}, {"x.", "bin"},
              {"a/b.tar.Gz", "Gz"}, {"a.\xff", "bin"}};
  for (const auto& c : exts) EXPECT_EQ(file_extension_as_written(c.name), c.ext) << c.name;
  EXPECT_EQ(preview_png_dimensions(testing::make_test_png(37, 12)), (std::pair{37u, 12u}));
  // Despite its name the function reads a JPEG's size as well.
  EXPECT_EQ(preview_png_dimensions(testing::make_test_jpeg_painted(20, 30)), (std::pair{20u, 30u}));
  EXPECT_FALSE(preview_png_dimensions("not a picture").has_value());
}

}  // namespace
}  // namespace kelvo::previews
