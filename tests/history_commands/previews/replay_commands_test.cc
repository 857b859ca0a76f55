// The replay export command through the real dispatcher: its argument checks and their
// order, a video made by the real ffmpeg from captured versions' previews, the
// broken I/O lock, and kelvo-invoke without any ffmpeg on its PATH.
#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "capture/record_local_version.h"
#include "core/history_root.h"
#include "previews/image_blend.h"
#include "previews/png_codec.h"
#include "support/commands_fixture.h"
#include "support/process_run.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the export through the fixture's dispatcher and judges the resulting video by reading
// frames back with ffmpeg. A test takes valid arguments from `args`, overwrites the keys it is
// about, and then compares the answer, the pixels or the folders left on disk. The two tests at
// the end start kelvo-invoke as a process instead, because they need a PATH of their own.
class ReplayCommandsTest : public testing::CommandsTest {
 protected:
  json args(std::vector<std::string> ids, const std::string& output) const {
    return {{"driveId", "drive-1"}, {"fileName", "art.png"}, {"versionIds", ids}, {"playOrder", "newest_first"},
            {"speed", 1},           {"outputPath", output}};
  }
  // No test here creates the `videos` folder, so a finished export shows that the command made it,
  // and a refused one can be checked for having left it out.
  fs::path good_output() const { return root_.path() / "videos" / "replay.mp4"; }
  // The export's work folder. Its absence serves as the sign that a call was turned away before it
  // started any work.
  fs::path exports_folder() const {
    return history_root(env_.state->root) / "tmp" / "version_replay_export";
  }

  // A captured version of art.png: a picture of one colour.
  std::string capture_picture(uint8_t r, uint8_t g, uint8_t b) {
    capture::RecordVersionRequest request;
    request.drive_id = "drive-1";
    request.file_name = "art.png";
    request.reason = "manual_backup";
    request.content = previews::encode_png_rgba(previews::filled_rgba(400, 300, r, g, b, 255)).value();
    auto recorded = capture::record_local_version(*env_.state, request);
    // A failed capture gives an empty id and lets the test run on, so the failure is reported here
    // and the later checks fail as a consequence.
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    return recorded.ok() ? recorded->item.id : "";
  }

  // Frame `index` of the video as a picture, read back by ffmpeg.
  std::optional<previews::RgbaImage> video_frame(const fs::path& video, int index) {
    // The name depends on the index alone, so a second video read at the same index replaces the
    // first one's picture. An index past the end writes no PNG, so the test must not have read
    // that index before, or the older picture would be decoded.
    const fs::path png = root_.path() / ("frame" + std::to_string(index) + ".png");
    // `select` counts frames from 0. The backslash keeps ffmpeg from taking the comma inside
    // `eq()` as the start of another filter.
    testing::ProcessRun run = testing::run_process(
        {"/usr/bin/ffmpeg", "-v", "error", "-i", video.string(), "-vf", "select=eq(n\\," + std::to_string(index) + ")",
         "-frames:v", "1", "-y", png.string()},
        {"PATH=/usr/bin:/bin"}, root_.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return previews::decode_png_rgba(testing::slurp(png));
  }
};

// Compares one pixel, at column 640 of row 360, so the frame must be wider than 640. The tolerance
// of 12 per channel leaves room for what lossy encoding and colour conversion change.
void expect_replay_colour_near(const previews::RgbaImage& frame, uint8_t r, uint8_t g, uint8_t b) {
  // Four bytes per pixel, row by row: in a frame 1280 wide this is (360 * 1280 + 640) * 4 =
  // 1845760, the red byte.
  const size_t at = (360 * size_t(frame.width) + 640) * 4;
  // Stops a smaller frame from being read past its end. It leaves only this helper; the calling
  // test goes on.
  ASSERT_GT(frame.pixels.size(), at + 3);
  EXPECT_NEAR(frame.pixels[at], r, 12);
  EXPECT_NEAR(frame.pixels[at + 1], g, 12);
  EXPECT_NEAR(frame.pixels[at + 2], b, 12);
}

TEST_F(ReplayCommandsTest, CapturedVersionsPlayOldestFirstInAVideoOfTheirPreviews) {
  const std::string older = capture_picture(40, 180, 60);
  const std::string newer = capture_picture(200, 40, 40);
  // The ids go in newest first while the order asks for oldest first, so a green first frame
  // proves that the order was applied. The spaces around the path and the order must be trimmed:
  // the answer is the bare path.
  json a = args({newer, older}, "  " + good_output().string() + " ");
  a["playOrder"] = " oldest_first ";
  a["maxPx"] = 50;
  EXPECT_EQ(ok("export_version_replay_mp4", a), good_output().string());

  auto first = video_frame(good_output(), 0);
  // Frames count from 0, so 134 is the last of 135.
  auto last = video_frame(good_output(), 134);
  ASSERT_TRUE(first && last);
  expect_replay_colour_near(*first, 40, 180, 60);
  expect_replay_colour_near(*last, 200, 40, 40);
  EXPECT_FALSE(video_frame(good_output(), 135)) << "135 frames in all";
  // `is_empty` throws for a missing folder, so this also shows that the work folder was made and
  // then cleared.
  EXPECT_TRUE(fs::is_empty(exports_folder()));
  // The previews were rendered at the clamped side (50 asks for 128).
  const fs::path renders = history_root(env_.state->root) / "tmp" / "previews" / "ql_bust";
  EXPECT_TRUE(fs::exists(renders / ("vreplay_drive-1_" + older + "_128.png"))) << renders;
}

TEST_F(ReplayCommandsTest, VersionsNotFoundShowTheLiveFileOrThePlaceholder) {
  const fs::path folder = root_.path() / "studio";
  fs::create_directories(folder);
  testing::put(folder / "art.png", previews::encode_png_rgba(previews::filled_rgba(320, 240, 40, 60, 200, 255)).value());
  // The drive's id is chosen by the command, so it is taken from the answer and put into the
  // export's arguments below.
  const std::string drive = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                                          {"localMountPath", folder.string()}}}})["id"];
  json live = args({"gone-1", "gone-2"}, good_output().string());
  live["driveId"] = drive;
  // A high speed keeps the video short: two versions make 17 frames at 1000, against 135 at speed
  // 1.
  live["speed"] = 1000;
  EXPECT_EQ(ok("export_version_replay_mp4", live), good_output().string());
  auto frame = video_frame(good_output(), 0);
  ASSERT_TRUE(frame);
  expect_replay_colour_near(*frame, 40, 60, 200);

  // A drive that is not registered has no live file: the dark placeholder.
  json none = args({"gone-1", "gone-2"}, (root_.path() / "placeholder.mp4").string());
  none["speed"] = 1000;
  EXPECT_EQ(ok("export_version_replay_mp4", none), (root_.path() / "placeholder.mp4").string());
  auto dark = video_frame(root_.path() / "placeholder.mp4", 0);
  ASSERT_TRUE(dark);
  expect_replay_colour_near(*dark, 36, 36, 42);
}

TEST_F(ReplayCommandsTest, ArgumentsAreCheckedInOrderBeforeAnythingIsWritten) {
  const std::string good = good_output().string();
  struct Case {
    std::string key;
    json value;
    std::string code;
  };
  // Each row spoils one argument of an otherwise valid call. ffmpeg itself would read a leading
  // dash as an option and `http:` or `pipe:` as a protocol, so such outputs must be refused before
  // it is started. The extension has to be lower-case `.mp4` after a non-empty name.
  const std::vector<Case> cases = {
      {"driveId", " ", "invalid_input"},
      {"fileName", "", "invalid_input"},
      {"playOrder", "Oldest_First", "invalid_input"},
      {"playOrder", "random", "invalid_input"},
      {"speed", 0, "invalid_input"},
      {"speed", -1, "invalid_input"},
      {"outputPath", "", "invalid_path"},
      {"outputPath", "replay.mp4", "invalid_path"},  // relative
      {"outputPath", "-y.mp4", "invalid_path"},
      {"outputPath", "http://host/replay.mp4", "invalid_path"},
      {"outputPath", "pipe:1.mp4", "invalid_path"},
      {"outputPath", root_.path().string() + "/replay.MP4", "invalid_path"},
      {"outputPath", root_.path().string() + "/replay", "invalid_path"},
      {"outputPath", root_.path().string() + "/.mp4", "invalid_path"},
      {"outputPath", root_.path().string() + "/replay.mp4.mov", "invalid_path"},
      {"outputPath", root_.path().string() + "/re\nplay.mp4", "invalid_path"},
      {"versionIds", json::array({"a", " "}), "invalid_input"},
      {"versionIds", json::array({"a", "path:x"}), "invalid_input"},
      {"versionIds", json::array({"only-one"}), "invalid_input"},  // the export's count
      {"versionIds", json::array(), "invalid_input"},
      {"versionIds", std::vector<std::string>(121, "v"), "invalid_input"},
  };
  for (const Case& c : cases) {
    json a = args({"a", "b"}, good);
    a[c.key] = c.value;
    EXPECT_EQ(rejected("export_version_replay_mp4", a), c.code) << c.key << " = " << c.value;
  }
  // The speed is looked at before the path, the path before the ids.
  json speed_first = args({" "}, "relative.MP4");
  speed_first["speed"] = 0;
  EXPECT_EQ(rejected("export_version_replay_mp4", speed_first), "invalid_input");
  // With the speed valid again, the same bad path and ids answer the path's code. The
  // `invalid_input` above therefore came from the speed and not from the ids, which share that
  // code.
  EXPECT_EQ(rejected("export_version_replay_mp4", args({" "}, "relative.MP4")), "invalid_path");
  EXPECT_FALSE(fs::exists(exports_folder()));
  EXPECT_FALSE(fs::exists(good_output().parent_path()));
}

TEST_F(ReplayCommandsTest, BrokenIoLockAnswersIoErrorAfterTheArgumentChecks) {
  env_.state->io_lock->mark_broken();
  // Both calls meet the same broken lock. The relative path is still answered with its own code,
  // so the lock is reached only once the arguments have passed.
  EXPECT_EQ(rejected("export_version_replay_mp4", args({"a", "b"}, "replay.mp4")), "invalid_path");
  EXPECT_EQ(rejected("export_version_replay_mp4", args({"a", "b"}, good_output().string())), "io_error");
  EXPECT_FALSE(fs::exists(exports_folder()));
}

TEST_F(ReplayCommandsTest, TheExportWaitsForTheIoLock) {
  json a = args({"a", "b"}, good_output().string());
  a["speed"] = 1000;
  auto held = env_.state->io_lock->lock();
  ASSERT_TRUE(held);
  // The future's destructor waits for the export, and it runs before `held` is destroyed. Leaving
  // the test early while the lock is held would hang, so the checks up to the release are EXPECTs.
  auto pending = std::async(std::launch::async, [&] { return call("export_version_replay_mp4", a); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(exports_folder()));
  // Must come before `get()`, which would otherwise wait for an export that is itself waiting for
  // this lock.
  held.release();
  const CommandReply reply = pending.get();
  EXPECT_TRUE(reply.ok) << reply.json;
  EXPECT_TRUE(fs::exists(good_output()));
}

// kelvo-invoke exporting two versions of a file nothing knows (dark placeholders) to
// `out`, with `path_env` as its PATH, its data under `home`.
testing::ProcessRun replay_invoke(const fs::path& home, const std::string& path_env, const fs::path& out) {
  // The folder also serves as XDG_RUNTIME_DIR, so it has to exist before the process starts.
  fs::create_directories(home);
  return testing::run_process(
      {KELVO_INVOKE_PATH, "export_version_replay_mp4",
       json{{"driveId", "drive-1"}, {"fileName", "art.png"}, {"versionIds", {"a", "b"}}, {"playOrder", "newest_first"},
            {"speed", 1000}, {"outputPath", out.string()}}
           .dump()},
      {"PATH=" + path_env, "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
       "XDG_RUNTIME_DIR=" + home.string(), "HOME=" + home.string()},
      home);
}

TEST_F(ReplayCommandsTest, WithoutFfmpegOnPathInvokeAnswersFfmpegNotFoundAndCreatesNoFolder) {
  const fs::path home = root_.path() / "home";
  const fs::path out = home / "replay.mp4";
  // An empty PATH leaves no folder in which ffmpeg could be found, even where the machine has it
  // installed.
  testing::ProcessRun run = replay_invoke(home, "", out);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE((run.out + run.err).find("ffmpeg not found"), std::string::npos) << run.out << run.err;
  const fs::path data_root = home / "data" / "app.kelvo.desktop" / "KELVO";
  EXPECT_FALSE(fs::exists(history_root(data_root) / "tmp" / "version_replay_export"));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(ReplayCommandsTest, InvokeWritesAVideoThatFfprobeReads) {
  const fs::path home = root_.path() / "home";
  const fs::path out = home / "videos" / "replay.mp4";
  testing::ProcessRun run = replay_invoke(home, "/usr/bin:/bin", out);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The command prints its answer as JSON, so the path is compared after parsing, without its
  // quotes.
  EXPECT_EQ(json::parse(run.out), out.string());
  // `-count_frames` makes ffprobe decode the stream and count what it really holds. It prints that
  // count as a JSON string, hence the comparison with "17" and not with a number.
  testing::ProcessRun probe = testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_frames,codec_name", "-of", "json", out.string()},
      {"PATH=/usr/bin:/bin"}, home);
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const json stream = json::parse(probe.out)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  EXPECT_EQ(stream["nb_read_frames"], "17");
}

}  // namespace
}  // namespace kelvo
