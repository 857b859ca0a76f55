// The replay video's frame plan, the frame a preview becomes, the cross-fade, and how
// the encoder is found and what it is handed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "previews/image_blend.h"
#include "previews/replay_encoder.h"
#include "previews/replay_frames.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;

// One row of the frame plan table: the two inputs, then the plan they must give. The total is
// versions * still_frames + (versions - 1) * 15, as a fade lies only between two neighbouring
// versions: 120 * 60 + 119 * 15 = 8985.
struct PlanCase {
  size_t versions;
  double speed;
  uint64_t per_version_ms;
  uint32_t still_frames;
  uint32_t total;
};

TEST(ReplayFramePlanTest, StillFramesFollowTheSpeedWithinTheFrameCap) {
  // A version is shown for 2500 ms divided by the speed, rounded, so speed 2 gives 1250 ms and 30
  // still frames. At 1e-300 the quotient does not fit in 64 bits and stays at UINT64_MAX. In the
  // capped rows only the still frames shrink, not the time: for two versions 8993 of them would
  // already make 18001 frames, for 120 versions 136 would make 18105.
  const PlanCase cases[] = {
      {2, 1.0, 2500, 60, 135},           // 5.625 s at 24 frames a second
      {2, 2.0, 1250, 30, 75},
      {2, 0.5, 5000, 120, 255},
      {2, 1000.0, 3, 1, 17},             // never fewer than one still frame
      {2, 1e300, 0, 1, 17},
      {120, 0.5, 5000, 120, 16185},      // the most versions at half speed: not capped
      {120, 1.0, 2500, 60, 8985},
      {2, 0.001, 2500000, 8992, 17999},  // capped: at most kReplayMaxFrames
      {120, 0.01, 250000, 135, 17985},
      {120, 1e-300, UINT64_MAX, 135, 17985},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.versions << " versions at speed " << c.speed);
    const ReplayFramePlan plan = replay_frame_plan(c.versions, c.speed);
    EXPECT_EQ(plan.per_version_ms, c.per_version_ms);
    EXPECT_EQ(plan.still_frames, c.still_frames);
    EXPECT_EQ(plan.fade_frames, 15u);
    EXPECT_EQ(plan.total, c.total);
    EXPECT_LE(plan.total, kReplayMaxFrames);
  }
}

// Copies one pixel out as a 1 x 1 image. Rows lie one after another with four bytes to a pixel; x
// and y must be inside the image, as nothing checks them.
RgbaImage replay_test_pixel_at(const RgbaImage& image, uint32_t x, uint32_t y) {
  RgbaImage px;
  px.width = px.height = 1;
  const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
  px.pixels.assign(image.pixels.begin() + at, image.pixels.begin() + at + 4);
  return px;
}

std::vector<uint8_t> replay_test_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return {r, g, b, a}; }

TEST(ReplayFrameTest, TallPreviewIsScaledToTheHeightAndCentred) {
  const RgbaImage tall = filled_rgba(300, 900, 200, 40, 40, 255);
  const RgbaImage frame = replay_frame_from_picture(tall);
  ASSERT_EQ(frame.width, 1280u);
  ASSERT_EQ(frame.height, 720u);
  // 300 x 900 becomes 240 x 720 at x = 520.
  for (uint32_t y : {0u, 360u, 719u}) {
    // (1280 - 240) / 2 = 520, so the picture covers columns 520 to 759. Each edge is read from
    // both sides, which shows a shift of one column as well as any blending with the canvas.
    EXPECT_EQ(replay_test_pixel_at(frame, 519, y).pixels, replay_test_rgba(18, 18, 22, 255)) << y;
    EXPECT_EQ(replay_test_pixel_at(frame, 520, y).pixels, replay_test_rgba(200, 40, 40, 255)) << y;
    EXPECT_EQ(replay_test_pixel_at(frame, 759, y).pixels, replay_test_rgba(200, 40, 40, 255)) << y;
    EXPECT_EQ(replay_test_pixel_at(frame, 760, y).pixels, replay_test_rgba(18, 18, 22, 255)) << y;
  }
}

TEST(ReplayFrameTest, SmallPreviewIsEnlargedAndTransparencyShowsTheCanvas) {
  // 64 x 36 has the shape of the frame, so it grows twentyfold to 1280 x 720 and even the corner
  // pixels are the picture's.
  RgbaImage small = filled_rgba(64, 36, 40, 180, 60, 255);
  const RgbaImage frame = replay_frame_from_picture(small);
  EXPECT_EQ(replay_test_pixel_at(frame, 0, 0).pixels, replay_test_rgba(40, 180, 60, 255));
  EXPECT_EQ(replay_test_pixel_at(frame, 1279, 719).pixels, replay_test_rgba(40, 180, 60, 255));

  const RgbaImage clear = replay_frame_from_picture(filled_rgba(16, 9, 255, 255, 255, 0));
  EXPECT_EQ(replay_test_pixel_at(clear, 640, 360).pixels, replay_test_rgba(18, 18, 22, 255));
}

TEST(ReplayFrameTest, EmptyPictureGivesThePlaceholder) {
  const RgbaImage frame = replay_frame_from_picture(RgbaImage{});
  EXPECT_EQ(frame.width, 1280u);
  EXPECT_EQ(frame.height, 720u);
  EXPECT_EQ(replay_test_pixel_at(frame, 640, 360).pixels, replay_test_rgba(36, 36, 42, 255));
  EXPECT_EQ(frame.pixels, replay_placeholder_frame().pixels);
}

TEST(ReplayFadeTest, FadeStepsMixTowardsTheNextFrameAndEndOnIt) {
  const RgbaImage from = filled_rgba(4, 2, 0, 255, 30, 255);
  const RgbaImage to = filled_rgba(4, 2, 255, 0, 30, 0);
  // t = 5 / 15: 255 * t = 85, 255 * (1 - t) = 170; alpha fades too.
  EXPECT_EQ(replay_test_pixel_at(replay_fade_frame(from, to, 5), 3, 1).pixels, replay_test_rgba(85, 170, 30, 170));
  // The first step is t = 1 / 15: 255 / 15 = 17 and 255 - 17 = 238. Blue is 30 in both pictures
  // and so stays 30.
  EXPECT_EQ(replay_test_pixel_at(replay_fade_frame(from, to, 1), 0, 0).pixels, replay_test_rgba(17, 238, 30, 238));
  // The last step must equal the next picture byte for byte, alpha 0 included, or the still frames
  // after it would begin with a jump.
  EXPECT_EQ(replay_fade_frame(from, to, 15).pixels, to.pixels);
}

// An executable file at `path` (a shell script that does nothing).
void replay_test_put_program(const fs::path& path, mode_t mode = 0755) {
  fs::create_directories(path.parent_path());
  testing::put(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), mode);
}

TEST(ReplayEncoderTest, EncoderIsLookedForInTheResourceFolderBesideTheProgramThenOnPath) {
  testing::TempFolder tmp;
  const fs::path resources = tmp.path() / "resources";
  const fs::path program = tmp.path() / "program";
  const fs::path first = tmp.path() / "first";
  const fs::path second = tmp.path() / "second";
  replay_test_put_program(second / "ffmpeg");

  ReplayEncoderPlaces places{resources, program, ":relative:" + first.string() + ":" + second.string()};
  // A relative entry and an empty one are never searched, a folder on the way is skipped.
  fs::create_directories(tmp.path() / "relative");
  // A folder usually carries execute permission too, so the permission alone would take this one
  // for a program.
  fs::create_directories(first / "ffmpeg");
  EXPECT_EQ(find_replay_encoder(places).value_or(fs::path()), second / "ffmpeg");

  // Not executable on PATH: passed over.
  replay_test_put_program(first / "other" / "ffmpeg", 0644);
  places.path_env = (first / "other").string() + ":" + second.string();
  EXPECT_EQ(find_replay_encoder(places).value_or(fs::path()), second / "ffmpeg");

  fs::create_directories(program / "ffmpeg");  // a folder beside the program does not count
  EXPECT_EQ(find_replay_encoder(places).value_or(fs::path()), second / "ffmpeg");
  fs::remove(program / "ffmpeg");
  replay_test_put_program(program / "ffmpeg");
  EXPECT_EQ(find_replay_encoder(places).value_or(fs::path()), program / "ffmpeg");
  // All three places now hold a program, so this shows the full order: the binaries folder under
  // the resources, the program's folder, then PATH.
  replay_test_put_program(resources / "binaries" / "ffmpeg");
  EXPECT_EQ(find_replay_encoder(places).value_or(fs::path()), resources / "binaries" / "ffmpeg");

  const auto none = find_replay_encoder(ReplayEncoderPlaces{std::nullopt, tmp.path() / "absent", ""});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "ffmpeg not found");
}

TEST(ReplayEncoderTest, PathsReachTheEncoderOnlyAsLocalFiles) {
  // The file: prefix makes ffmpeg take the rest as a local path, so neither the dash nor the http:
  // and pipe: in the name is read as an option or a protocol.
  const std::vector<std::string> expected = {
      "-y",      "-framerate", "24",        "-i",      "file:/r/tmp/export_1/frames/frame_%05d.png",
      "-c:v",    "libx264",    "-pix_fmt",  "yuv420p", "-movflags",
      "+faststart", "-an",     "file:/home/u/-y http:pipe:.mp4"};
  EXPECT_EQ(replay_encoder_args("/r/tmp/export_1/frames", "/home/u/-y http:pipe:.mp4"), expected);
}

}  // namespace
}  // namespace kelvo::previews
