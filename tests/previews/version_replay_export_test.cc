// The replay export end to end: frames from previews, the real ffmpeg writing an MP4
// that ffprobe reads, the progress events, the frame files the encoder is handed
// (seen through a recording encoder), and the export folder gone on every path.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "core/services.h"
#include "previews/image_blend.h"
#include "previews/png_codec.h"
#include "previews/replay_frames.h"
#include "previews/version_replay_export.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for the application's event channel and keeps the replay progress payloads in the
// order they were emitted; other events are dropped. The mutex lets one thread emit while another
// reads the list.
class ReplayExportEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event == kReplayProgressEvent) payloads_.push_back(json::parse(payload));
  }
  std::vector<json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<json> payloads_;
};

std::string replay_export_png(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  return encode_png_rgba(filled_rgba(w, h, r, g, b, 255)).value();
}

// A stand-in encoder that records its arguments and keeps a copy of the frames
// folder (hard links kept), then exits with `status`.
void replay_export_put_recording_encoder(const fs::path& dir, int status) {
  fs::create_directories(dir);
  // The fifth argument is the input pattern, after -y, -framerate, 24 and -i, so a change in the
  // argument order breaks this script. With file: and the last path part removed it is the frames
  // folder, which has to be copied here because the export removes its own. A second run would
  // find frames_copy in place and copy into it, one level deeper, so a test can use the script for
  // one export only.
  testing::put(dir / "ffmpeg",
               "#!/bin/sh\n"
               "here=$(dirname \"$0\")\n"
               "printf '%s\\n' \"$@\" > \"$here/argv.txt\"\n"
               "frames=${5#file:}\n"
               "cp -a \"$(dirname \"$frames\")\" \"$here/frames_copy\"\n"
               "exit " + std::to_string(status) + "\n");
  ::chmod((dir / "ffmpeg").c_str(), 0755);
}

class VersionReplayExportTest : public ::testing::Test {
 protected:
  // state_ needs tmp_, which is declared before it. events_ is declared after state_ and can
  // therefore be attached only in the body, when all members exist.
  VersionReplayExportTest() : state_(make_app_state(tmp_.path() / "data")) {
    state_->services->events = events_;
  }

  // With 2 to 120 ids this is a request the export accepts; the speed stays at its default of 1.
  // The output lies in folders that do not exist yet, so the real encoder can write there only if
  // the export has created them.
  ReplayExportRequest request(std::vector<std::string> ids) {
    ReplayExportRequest r;
    r.drive_id = "drive-1";
    r.file_name = "art.png";
    r.version_ids = std::move(ids);
    r.output_path = tmp_.path() / "out" / "nested" / "replay.mp4";
    return r;
  }
  // Previews by version id; an id not listed has none.
  ReplayPreviewSource previews(std::vector<std::pair<std::string, std::string>> by_id) {
    // The returned function owns the list but points back to the fixture, so it must not outlive
    // the test.
    return [this, by_id = std::move(by_id)](std::string_view id) -> std::optional<std::string> {
      asked_.emplace_back(id);
      for (const auto& [known, png] : by_id) {
        if (known == id) return png;
      }
      return std::nullopt;
    };
  }
  // The test that makes a real video needs ffmpeg in one of these folders; the PATH of the process
  // running the tests is not looked at.
  ReplayEncoderPlaces system_encoder() const { return {std::nullopt, std::nullopt, "/usr/bin:/bin"}; }
  ReplayEncoderPlaces recording_encoder(int status) {
    replay_export_put_recording_encoder(tmp_.path() / "encoder", status);
    return {std::nullopt, tmp_.path() / "encoder", ""};
  }
  fs::path exports_folder() const { return history_root(state_->root) / "tmp" / "version_replay_export"; }
  size_t exports_left() const {
    std::error_code ec;
    size_t left = 0;
    // A missing folder sets the error code and counts as nothing left, so zero means either no
    // folder or no export in it.
    for (fs::directory_iterator it(exports_folder(), ec), end; !ec && it != end; it.increment(ec)) {
      left += it->path().filename().string().starts_with("export_");
    }
    return left;
  }

  testing::TempFolder tmp_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ReplayExportEvents> events_ = std::make_shared<ReplayExportEvents>();
  std::vector<std::string> asked_;
};

TEST_F(VersionReplayExportTest, TwoVersionsAtSpeedOneMakeA135FrameVideoThatFfprobeReads) {
  auto r = request({"v2", "v1"});
  auto made = export_version_replay(
      *state_, r, previews({{"v2", replay_export_png(300, 900, 200, 40, 40)}, {"v1", replay_export_png(64, 36, 40, 180, 60)}}),
      system_encoder());
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, r.output_path.string());

  // -count_frames makes ffprobe decode the stream and count, so the 135 is what the file really
  // holds rather than what its header claims.
  testing::ProcessRun probe = testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=nb_read_frames,width,height,r_frame_rate:format=duration", "-of", "json", r.output_path.string()},
      {"PATH=/usr/bin:/bin"}, tmp_.path());
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  const json info = json::parse(probe.out);
  const json& stream = info["streams"][0];
  EXPECT_EQ(stream["nb_read_frames"], "135");
  EXPECT_EQ(stream["width"], 1280);
  EXPECT_EQ(stream["height"], 720);
  EXPECT_EQ(stream["r_frame_rate"], "24/1");
  // 135 / 24 = 5.625 s; the margin is a little more than one frame (0.042 s).
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 5.625, 0.05);
  EXPECT_EQ(exports_left(), 0u);
}

TEST_F(VersionReplayExportTest, ProgressEventsComeInOrder) {
  auto r = request({"a", "b"});
  r.speed = 1000;  // one still frame each: 1 + 15 + 1 frames
  ASSERT_TRUE(export_version_replay(*state_, r, previews({}), recording_encoder(0)).ok());

  // No previews are given, yet each version is still counted under its id. Comparing the whole
  // list fixes the number of events as well as their order: 3 + 1 + 17 + 1 + 1 = 23.
  std::vector<json> expected = {
      {{"phase", "materialize"}, {"current", 0}, {"total", 2}, {"message", "preparing previews"}},
      {{"phase", "materialize"}, {"current", 1}, {"total", 2}, {"message", "a"}},
      {{"phase", "materialize"}, {"current", 2}, {"total", 2}, {"message", "b"}},
      {{"phase", "frames"}, {"current", 0}, {"total", 17}, {"message", "writing frames"}},
  };
  for (int c = 1; c <= 17; ++c) expected.push_back({{"phase", "frames"}, {"current", c}, {"total", 17}, {"message", nullptr}});
  expected.push_back({{"phase", "encode"}, {"current", 0}, {"total", 1}, {"message", "encoding mp4"}});
  expected.push_back({{"phase", "done"}, {"current", 1}, {"total", 1}, {"message", nullptr}});
  EXPECT_EQ(events_->payloads(), expected);
}

TEST_F(VersionReplayExportTest, EncoderIsHandedTheNumberedFramesAsLocalFiles) {
  auto r = request({"newest", "oldest"});
  r.oldest_first = true;
  r.output_path = tmp_.path() / "-y http:x.mp4";
  auto made = export_version_replay(
      *state_, r,
      previews({{"newest", replay_export_png(300, 900, 200, 40, 40)}, {"oldest", replay_export_png(64, 36, 40, 180, 60)}}),
      recording_encoder(0));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(asked_, (std::vector<std::string>{"oldest", "newest"}));

  const std::string argv = testing::slurp(tmp_.path() / "encoder" / "argv.txt");
  // argv.txt has one argument to a line, so the line breaks around -i show that it and the file:
  // path are separate, whole arguments. What follows export_ is left open.
  EXPECT_NE(argv.find("\n-i\nfile:" + exports_folder().string() + "/export_"), std::string::npos) << argv;
  EXPECT_NE(argv.find("/frames/frame_%05d.png\n-c:v\nlibx264\n-pix_fmt\nyuv420p\n-movflags\n+faststart\n-an\nfile:" +
                      r.output_path.string() + "\n"),
            std::string::npos)
      << argv;

  const fs::path copy = tmp_.path() / "encoder" / "frames_copy";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(copy)) files += entry.is_regular_file();
  // 60 still frames, 15 fade frames and 60 still frames: 1 to 60, 61 to 75 and 76 to 135.
  EXPECT_EQ(files, 135u);
  // The still frames of a version are one picture; the fifteenth fade frame is the next version.
  EXPECT_EQ(testing::inode_of(copy / "frame_00001.png"), testing::inode_of(copy / "frame_00060.png"));
  const auto first = decode_png_rgba(testing::slurp(copy / "frame_00001.png"));
  const auto fade_end = decode_png_rgba(testing::slurp(copy / "frame_00075.png"));
  const auto second = decode_png_rgba(testing::slurp(copy / "frame_00076.png"));
  // Frame 68 is the eighth fade step of fifteen, so it must still differ from the second picture.
  const auto middle = decode_png_rgba(testing::slurp(copy / "frame_00068.png"));
  ASSERT_TRUE(first && fade_end && second && middle);
  EXPECT_EQ(first->pixels, filled_rgba(1280, 720, 40, 180, 60, 255).pixels);  // the oldest first, enlarged
  EXPECT_EQ(fade_end->pixels, second->pixels);
  EXPECT_NE(middle->pixels, second->pixels);
  const size_t centre = (360 * 1280 + 640) * 4;
  EXPECT_EQ(second->pixels[centre], 200);
  EXPECT_EQ(second->pixels[4 * 10], 18);  // the canvas beside the tall preview
  EXPECT_EQ(exports_left(), 0u);
}

TEST_F(VersionReplayExportTest, AVerySlowSpeedWritesNoMoreThanTheFrameCap) {
  auto r = request({"a", "b"});
  r.speed = 1e-9;  // asked: 2 500 000 000 000 ms a version
  ASSERT_TRUE(export_version_replay(*state_, r, previews({}), recording_encoder(0)).ok());
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp_.path() / "encoder" / "frames_copy")) files += entry.is_regular_file();
  EXPECT_EQ(files, 17999u);
  EXPECT_LE(files, kReplayMaxFrames);
  EXPECT_EQ(exports_left(), 0u);
}

TEST_F(VersionReplayExportTest, MissingPreviewShowsThePlaceholder) {
  ASSERT_TRUE(export_version_replay(*state_, request({"gone", "also-gone"}), previews({}), recording_encoder(0)).ok());
  const auto frame = decode_png_rgba(testing::slurp(tmp_.path() / "encoder" / "frames_copy" / "frame_00001.png"));
  ASSERT_TRUE(frame);
  // A preview that is absent is no failure, unlike one that cannot be decoded, and the frame is
  // the placeholder grey.
  EXPECT_EQ(frame->pixels, filled_rgba(1280, 720, 36, 36, 42, 255).pixels);
}

TEST_F(VersionReplayExportTest, EveryFailureRemovesTheExportFolder) {
  // The encoder fails.
  auto failed = export_version_replay(*state_, request({"a", "b"}), previews({}), recording_encoder(3));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "ffmpeg encode failed");
  // The last of the 135 frames was there when the encoder ran, so the folder had been filled and
  // was removed after the failure.
  EXPECT_TRUE(fs::exists(tmp_.path() / "encoder" / "frames_copy" / "frame_00135.png"));
  EXPECT_EQ(exports_left(), 0u);

  // An encoder beside the program that cannot be started: the system's message.
  ::chmod((tmp_.path() / "encoder" / "ffmpeg").c_str(), 0644);
  // The places are spelled out because recording_encoder would write the script anew and make it
  // executable. A file beside the program is found even without that permission, unlike one on
  // PATH, so the failure comes from starting it: 13 is permission denied on Linux.
  auto not_started = export_version_replay(*state_, request({"a", "b"}), previews({}),
                                           {std::nullopt, tmp_.path() / "encoder", ""});
  ASSERT_FALSE(not_started.ok());
  EXPECT_NE(not_started.error().find("(os error 13)"), std::string::npos) << not_started.error();
  EXPECT_EQ(exports_left(), 0u);

  // A preview that is a PNG in name only.
  const std::string broken = std::string("\x89PNG\r\n\x1a\n", 8) + "not a picture";
  // Version a has no preview and would get the placeholder; b has the eight signature bytes of a
  // PNG and then text, so it is the one that stops the export.
  auto undecodable = export_version_replay(*state_, request({"a", "b"}), previews({{"b", broken}}), system_encoder());
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error(), "preview_failed");
  EXPECT_EQ(exports_left(), 0u);

  // The output's folder cannot be made (a file stands in its place).
  testing::put(tmp_.path() / "blocker", "x");
  auto r = request({"a", "b"});
  r.output_path = tmp_.path() / "blocker" / "replay.mp4";
  auto no_folder = export_version_replay(*state_, r, previews({}), system_encoder());
  ASSERT_FALSE(no_folder.ok());
  EXPECT_NE(no_folder.error().find("os error"), std::string::npos) << no_folder.error();
  EXPECT_EQ(exports_left(), 0u);
}

TEST_F(VersionReplayExportTest, FoldersOfAnExportThatNeverEndedAreRemovedLinksNotFollowed) {
  fs::create_directories(exports_folder() / "export_1" / "frames");
  testing::put(exports_folder() / "export_1" / "frames" / "frame_00001.png", "left over");
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  testing::put(outside / "keep.txt", "mine");
  // A link with an export's name must be removed itself, while the folder it points to keeps its
  // content.
  fs::create_directory_symlink(outside, exports_folder() / "export_2");
  testing::put(exports_folder() / "notes.txt", "not an export");

  ASSERT_TRUE(export_version_replay(*state_, request({"a", "b"}), previews({}), recording_encoder(0)).ok());
  EXPECT_FALSE(fs::exists(exports_folder() / "export_1"));
  // symlink_status looks at the link itself; plain exists would follow it and could not tell a
  // removed link from a dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(exports_folder() / "export_2")));
  EXPECT_EQ(testing::slurp(outside / "keep.txt"), "mine");
  EXPECT_TRUE(fs::exists(exports_folder() / "notes.txt"));
}

TEST_F(VersionReplayExportTest, RefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> ids;
    double speed;
    fs::path output;
    ReplayEncoderPlaces places;
    std::string code;
  };
  const fs::path good = tmp_.path() / "replay.mp4";
  const std::vector<std::string> two = {"a", "b"};
  // Each row is valid but for one thing: too few or too many versions (2 to 120 are allowed), a
  // speed that is not a positive finite number, a relative output path, an extension not in lower
  // case, or no encoder to be found.
  const std::vector<Case> cases = {
      {{"a"}, 1, good, system_encoder(), "invalid_input"},
      {std::vector<std::string>(121, "a"), 1, good, system_encoder(), "invalid_input"},
      {two, 0, good, system_encoder(), "invalid_input"},
      {two, -1, good, system_encoder(), "invalid_input"},
      {two, std::numeric_limits<double>::infinity(), good, system_encoder(), "invalid_input"},
      {two, std::numeric_limits<double>::quiet_NaN(), good, system_encoder(), "invalid_input"},
      {two, 1, "replay.mp4", system_encoder(), "invalid_path"},
      {two, 1, tmp_.path() / "replay.MP4", system_encoder(), "invalid_path"},
      {two, 1, good, ReplayEncoderPlaces{std::nullopt, tmp_.path() / "nowhere", ""}, "ffmpeg not found"},
  };
  for (const Case& c : cases) {
    auto r = request(c.ids);
    r.speed = c.speed;
    r.output_path = c.output;
    auto made = export_version_replay(*state_, r, previews({}), c.places);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.code) << c.output << " " << c.speed;
  }
  // Even the search for the encoder fails before the first side effect: no export folder, no
  // preview asked for, no event sent.
  EXPECT_FALSE(fs::exists(exports_folder()));
  EXPECT_TRUE(asked_.empty());
  EXPECT_TRUE(events_->payloads().empty());
}

}  // namespace
}  // namespace kelvo::previews
