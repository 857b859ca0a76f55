#include "previews/thumb_frame.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "previews/png_codec.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

TEST(ThumbFrameTest, FrameFitTable) {
  const struct {
    uint32_t w, h, max_px;
    FrameCanvas canvas;
  } cases[] = {
      {3000, 2000, 640, {640, 426}}, {2000, 3000, 640, {426, 640}}, {1, 10000, 640, {1, 640}},
      {10000, 1, 640, {640, 1}},     {500, 500, 640, {640, 640}},   {0, 500, 640, {640, 640}},
      {3000, 2000, 0, {1, 1}},       {4000000000u, 3999999999u, 4000000000u, {4000000000u, 3999999999u}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_fit(c.w, c.h, c.max_px), c.canvas) << c.w << "x" << c.h;
}

// A canvas smaller than the preview (a 4 x 4 icon, a tiny document's picture) is
// enlarged by repeating its pixels, never blurred: every pixel of the frame is one of
// the source's two colours, on the live path and on a version's frame alike.
TEST(ThumbFrameTest, ASmallPictureIsEnlargedWithItsPixelsKeptSharp) {
  const auto checker = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 3> {
    return (x + y) % 2 == 0 ? std::array<uint8_t, 3>{250, 20, 20} : std::array<uint8_t, 3>{20, 20, 250};
  };
  const std::string picture = testing::make_test_png(4, 4, checker);
  const auto framed = render_into_thumb_frame(picture, 4, 4, 640);
  ASSERT_TRUE(framed.ok()) << framed.error();
  const auto image = decode_png_rgba(*framed);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 640u);
  ASSERT_EQ(image->height, 640u);
  size_t off_colour = 0;
  for (uint32_t y = 0; y < 640; ++y) {
    for (uint32_t x = 0; x < 640; ++x) {
      const uint8_t* p = image->pixels.data() + (size_t(y) * 640 + x) * 4;
      const auto want = checker(x / 160, y / 160);
      if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2] || p[3] != 255) ++off_colour;
    }
  }
  EXPECT_EQ(off_colour, 0u) << "pixels blended between the source's colours";
}

TEST(ThumbFrameTest, PictureIsScaledAndCentredOnATransparentCanvas) {
  const std::string picture = testing::make_test_png(200, 100);
  const auto framed = render_into_thumb_frame(picture, 1000, 1000, 640);
  ASSERT_TRUE(framed.ok()) << framed.error();
  const auto image = decode_png_rgba(*framed);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 640u);
  ASSERT_EQ(image->height, 640u);
  auto alpha = [&](uint32_t x, uint32_t y) { return image->pixels[(size_t(y) * 640 + x) * 4 + 3]; };
  // 640 x 320 placed at y = 160: transparent bands above and below.
  for (uint32_t x : {0u, 320u, 639u}) {
    EXPECT_EQ(alpha(x, 159), 0) << x;
    EXPECT_EQ(alpha(x, 160), 255) << x;
    EXPECT_EQ(alpha(x, 479), 255) << x;
    EXPECT_EQ(alpha(x, 480), 0) << x;
  }
  // Odd leftovers are floored: a 100 x 100 picture on a 300 x 201 frame at 300 is
  // scaled to 201 x 201 and placed at x = floor((300 - 201) / 2) = 49.
  const auto odd = render_into_thumb_frame(testing::make_test_png(100, 100), 300, 201, 300);
  ASSERT_TRUE(odd.ok());
  const auto odd_image = decode_png_rgba(*odd);
  ASSERT_TRUE(odd_image);
  EXPECT_EQ(odd_image->width, 300u);
  EXPECT_EQ(odd_image->height, 201u);
  EXPECT_EQ(odd_image->pixels[(100 * 300 + 48) * 4 + 3], 0);
  EXPECT_EQ(odd_image->pixels[(100 * 300 + 49) * 4 + 3], 255);
  const auto bad = render_into_thumb_frame("not a picture", 10, 10, 64);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "thumb_frame_decode:image_unknown_format");
}

class ThumbFrameRecordTest : public ::testing::Test {
 protected:
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  history::HistoryStoragePoolsConfig pools_;
  std::optional<std::pair<uint32_t, uint32_t>> stored_frame(std::string_view file) {
    auto doc = history::local_history_load(state_->root, "d", file);
    if (!doc || !doc->thumb_frame_w || !doc->thumb_frame_h) return std::nullopt;
    return std::pair{*doc->thumb_frame_w, *doc->thumb_frame_h};
  }
};

TEST_F(ThumbFrameRecordTest, FrameIsRecordedOnceAndAZeroSideCountsAsNone) {
  record_thumb_frame_size(*state_, pools_, "d", "a.png", 0, 300);
  EXPECT_FALSE(history::local_history_load(state_->root, "d", "a.png").ok());  // nothing written
  record_thumb_frame_size(*state_, pools_, "d", "a.png", 800, 600);
  EXPECT_EQ(stored_frame("a.png"), (std::pair{800u, 600u}));
  record_thumb_frame_size(*state_, pools_, "d", "a.png", 100, 100);
  EXPECT_EQ(stored_frame("a.png"), (std::pair{800u, 600u}));

  history::LocalHistory half = history::new_local_history("d", "b.png");
  half.thumb_frame_w = 0;
  half.thumb_frame_h = 500;
  ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path("d", "b.png"), half, pools_));
  record_thumb_frame_size(*state_, pools_, "d", "b.png", 640, 480);
  EXPECT_EQ(stored_frame("b.png"), (std::pair{640u, 480u}));

  // A document that exists but cannot be read is never written over: its bytes are
  // kept aside and the frame goes into the document rebuilt in its place.
  const auto broken = state_->root / "History" / history::local_history_rel_path("d", "c.png").substr(8);
  std::filesystem::create_directories(broken.parent_path());
  testing::put(broken, "{ not json");
  record_thumb_frame_size(*state_, pools_, "d", "c.png", 640, 480);
  EXPECT_EQ(testing::set_aside_contents(broken), std::vector<std::string>{"{ not json"});
  EXPECT_EQ(stored_frame("c.png"), (std::pair{640u, 480u}));
}

TEST_F(ThumbFrameRecordTest, FreshPreviewTakesThePhotoshopCanvasOrItsOwnSize) {
  testing::TempFolder sources;
  testing::PsdTestSpec spec;
  spec.canvas_width = 3000;
  spec.canvas_height = 2000;
  testing::put(sources.path() / "Design.PSD", testing::make_test_psd(spec));
  const std::string preview = testing::make_test_png(160, 160);  // not the canvas's shape

  const auto framed = frame_rendered_preview(*state_, pools_, "d", "Design.PSD", preview, 640,
                                             sources.path() / "Design.PSD");
  ASSERT_TRUE(framed.ok()) << framed.error();
  const auto image = decode_png_rgba(*framed);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 426u);
  EXPECT_EQ(stored_frame("Design.PSD"), (std::pair{3000u, 2000u}));

  // Without a Photoshop source the preview's own size is the frame.
  const auto own = frame_rendered_preview(*state_, pools_, "d", "shot.png", testing::make_test_png(100, 50), 64,
                                          std::nullopt);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(stored_frame("shot.png"), (std::pair{100u, 50u}));
  // The recorded frame wins over a later preview of another shape.
  const auto later = frame_rendered_preview(*state_, pools_, "d", "shot.png", testing::make_test_png(50, 50), 64,
                                            std::nullopt);
  ASSERT_TRUE(later.ok());
  const auto later_image = decode_png_rgba(*later);
  ASSERT_TRUE(later_image);
  EXPECT_EQ(later_image->width, 64u);
  EXPECT_EQ(later_image->height, 32u);
  // Empty bytes, max_px 0 and an undecodable preview without a frame come back as given.
  EXPECT_EQ(*frame_rendered_preview(*state_, pools_, "d", "x.png", "", 64, std::nullopt), "");
  EXPECT_EQ(*frame_rendered_preview(*state_, pools_, "d", "x.png", preview, 0, std::nullopt), preview);
  EXPECT_EQ(*frame_rendered_preview(*state_, pools_, "d", "x.png", "junk", 64, std::nullopt), "junk");
}

// A frame write-back is one write of the file's history: it reads the document once,
// whether it records the frame, finds one recorded, or frames a fresh preview.
TEST_F(ThumbFrameRecordTest, EveryFrameWriteBackParsesTheHistoryOnce) {
  for (const char* file : {"a.png", "shot.png"}) {
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path("d", file),
                                               history::new_local_history("d", file), pools_));
  }
  const struct {
    const char* what;
    std::function<void()> write_back;
    const char* file;
    std::pair<uint32_t, uint32_t> frame;
  } steps[] = {
      {"a frame recorded", [&] { record_thumb_frame_size(*state_, pools_, "d", "a.png", 800, 600); }, "a.png",
       {800, 600}},
      {"a frame already there", [&] { record_thumb_frame_size(*state_, pools_, "d", "a.png", 100, 100); }, "a.png",
       {800, 600}},
      {"a preview framed on its own size",
       [&] {
         EXPECT_TRUE(frame_rendered_preview(*state_, pools_, "d", "shot.png", testing::make_test_png(100, 50), 64,
                                            std::nullopt)
                         .ok());
       },
       "shot.png", {100, 50}},
      {"a preview framed on the recorded frame",
       [&] {
         EXPECT_TRUE(frame_rendered_preview(*state_, pools_, "d", "shot.png", testing::make_test_png(50, 50), 64,
                                            std::nullopt)
                         .ok());
       },
       "shot.png", {100, 50}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const uint64_t before = history::local_history_parses_on_this_thread();
    step.write_back();
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    EXPECT_EQ(stored_frame(step.file), step.frame);
  }
}

}  // namespace
}  // namespace kelvo::previews
