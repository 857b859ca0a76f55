// The two preview commands through the real dispatcher, on versions made by real
// captures, with the real timeline archive and real rendering.
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_repair.h"
#include "archive/pending_ledger.h"
#include "archive/sqlite_statement.h"
#include "base/sha256.h"
#include "core/history_root.h"
#include "history/versions/version_paths.h"
#include "history_commands/previews/preview_commands.h"
#include "history_commands/history_edits_fixture.h"
#include "previews/kept_pictures.h"
#include "previews/png_codec.h"
#include "previews/preview_render_cache.h"
#include "previews/version_preview.h"
#include "support/diagnostic_log_lines.h"
#include "support/image_test_files.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::HistoryEditsTest;
using testing::kEditsDrive;

// Tests give each possible source of a picture its own colour, so the colour at the centre of an
// answer tells where it came from while the log lines tell which route was taken. The main channel
// stays at 220 or more and the varying one between 40 and 99, since (x + y) % 60 adds at most 59;
// both lie well clear of the limits in preview_cmd_centre_colour.
std::array<uint8_t, 3> preview_cmd_red(uint32_t x, uint32_t y) { return {230, uint8_t(40 + (x + y) % 60), 40}; }
std::array<uint8_t, 3> preview_cmd_blue(uint32_t x, uint32_t y) { return {40, uint8_t(40 + (x + y) % 60), 230}; }
std::array<uint8_t, 3> preview_cmd_green(uint32_t x, uint32_t y) { return {40, 220, uint8_t(40 + (x + y) % 60)}; }

// Collects six bits per character and writes out a byte whenever eight are ready. For "TQ==", T is
// 19 and Q is 16, so bits is 19 * 64 + 16 = 1232 with 12 bits held; 1232 >> 4 is 77, the letter M,
// and the four bits left over are dropped.
std::string preview_cmd_base64_decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    // The padding sign has no value here, so it ends the loop, as does any other character outside
    // the alphabet. Malformed text therefore gives a short result, not an error.
    if (v < 0) break;
    // At most 12 of these bits are still wanted after a step; older ones are shifted out of the
    // unsigned value and masked off when a byte is taken.
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(char((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The dominant colour at the picture's centre: 'r', 'g', 'b' or '?'.
char preview_cmd_centre_colour(const std::string& png) {
  auto image = previews::decode_png_rgba(png);
  if (!image || image->width == 0) return '?';
  // Rows follow one another with four bytes per pixel. For a 400 by 300 picture the centre starts
  // at (150 * 400 + 200) * 4 = 240800.
  const size_t at = (size_t(image->height / 2) * image->width + image->width / 2) * 4;
  const int r = image->pixels[at], g = image->pixels[at + 1], b = image->pixels[at + 2];
  // The main channel must be above 150 and the other two below 120. The gap between the limits
  // makes greys and blends come out as '?' and not as a colour.
  if (r > 150 && g < 120 && b < 120) return 'r';
  if (g > 150 && r < 120 && b < 120) return 'g';
  if (b > 150 && r < 120 && g < 120) return 'b';
  return '?';
}

class PreviewCommandsTest : public HistoryEditsTest {
 protected:
  // Filled by run for both commands. After a refusal png stays empty and text holds the error, so
  // tests print text when an expected success fails.
  struct Answer {
    bool ok = false;
    std::string png;    // decoded, when ok
    std::string text;   // the Base64 text, or the error
    std::string log;    // what went to standard error meanwhile
  };

  Answer version_preview(const std::string& file, const std::string& id, nlohmann::json extra = {}) {
    nlohmann::json a = args({{"fileName", file}, {"versionId", id}});
    // Without extras the argument is null, not an empty object, and update throws on null. Given
    // values replace those of the same name.
    if (!extra.is_null()) a.update(extra);
    return run("history_get_version_preview_png_base64", a);
  }
  Answer live_preview(const std::string& file, nlohmann::json extra = {}) {
    nlohmann::json a = args({{"fileName", file}});
    if (!extra.is_null()) a.update(extra);
    return run("history_get_live_file_preview_png_base64", a);
  }
  Answer run(const std::string& name, const nlohmann::json& a) {
    // The log is watched from just before the call, so a test can compare it with the lines of
    // this one request.
    testing::DiagnosticLogLines diagnostics(root_.path());
    ::testing::internal::CaptureStderr();
    CommandReply reply = call(name, a);
    Answer answer;
    // Fetching the text also ends the capture. It must happen on each call, because the test
    // library allows one capture of standard error at a time.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[perf]"), std::string::npos) << "timing lines go to the diagnostic log only: " << err;
    // This is the text of the diagnostic log; captured standard error is used only for the check
    // above.
    answer.log = diagnostics.text();
    answer.ok = reply.ok;
    // The reply is a JSON string both on success and on refusal, so one parse strips the quotes
    // from the Base64 text or the error.
    answer.text = nlohmann::json::parse(reply.json).get<std::string>();
    if (reply.ok) answer.png = preview_cmd_base64_decode(answer.text);
    return answer;
  }
  // Builds the whole line with its newline. Tests that compare a log with it for equality
  // therefore also prove that nothing else was logged.
  static std::string line(const std::string& stage, const std::string& file, const std::string& id, uint32_t side) {
    return "[perf] history_get_version_preview " + stage + " drive=" + kEditsDrive + " file=" + file +
           " versionId=" + id + " maxPx=" + std::to_string(side) + "\n";
  }
  std::filesystem::path thumb_path(const std::string& file, const std::string& id) {
    // The relative path loses its first eight characters because history_root supplies the leading
    // part. The cut is by count, so it depends on that part keeping its length.
    return history_root(root_.path()) / history::version_thumb_rel_path(kEditsDrive, file, id).substr(8);
  }
};

TEST_F(PreviewCommandsTest, EachSourceInTurnAnswersAndSaysSo) {
  // Red is the older version and blue the newest, and blue is also what the file on disk holds
  // afterwards.
  const std::string v1 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_red));
  const std::string v2 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_blue));

  // The newest version without a thumbnail: the file on disk.
  Answer latest = version_preview("shot.png", v2);
  ASSERT_TRUE(latest.ok) << latest.text;
  EXPECT_EQ(preview_cmd_centre_colour(latest.png), 'b');
  const size_t miss = latest.log.find(line("cache=miss", "shot.png", v2, 640));
  ASSERT_NE(miss, std::string::npos) << latest.log;
  // The search starts at the miss, so the live file must be reported after the cache was found
  // empty.
  EXPECT_NE(latest.log.find(line("live_file_latest", "shot.png", v2, 640), miss), std::string::npos) << latest.log;

  // An older one: the shared render of its own content.
  Answer older = version_preview("shot.png", v1);
  ASSERT_TRUE(older.ok) << older.text;
  EXPECT_EQ(preview_cmd_centre_colour(older.png), 'r');
  // The two lines are joined before the search, so nothing may be logged between the miss and the
  // render.
  EXPECT_NE(older.log.find(line("cache=miss", "shot.png", v1, 640) + line("cache=materialize", "shot.png", v1, 640)),
            std::string::npos)
      << older.log;
  EXPECT_EQ(older.log.find("live_file"), std::string::npos) << older.log;

  // A stored thumbnail that fits the frame the render recorded: a hit.
  auto dims = previews::preview_png_dimensions(older.png);
  ASSERT_TRUE(dims.has_value());
  // Green was never captured, so a green answer can only come from this stored file. It takes the
  // size of the rendered picture because a thumbnail that does not fit the recorded frame is not
  // accepted.
  testing::put(thumb_path("shot.png", v1), testing::make_test_png(dims->first, dims->second, preview_cmd_green));
  Answer hit = version_preview("shot.png", v1);
  ASSERT_TRUE(hit.ok) << hit.text;
  EXPECT_EQ(preview_cmd_centre_colour(hit.png), 'g');
  EXPECT_EQ(hit.log, line("cache=hit", "shot.png", v1, 640));

  // A version nobody knows: the live file alone, and its error once the file is gone.
  Answer unknown = version_preview("shot.png", "v_unknown");
  ASSERT_TRUE(unknown.ok) << unknown.text;
  EXPECT_EQ(preview_cmd_centre_colour(unknown.png), 'b');
  EXPECT_NE(unknown.log.find(line("live_file_only", "shot.png", "v_unknown", 640)), std::string::npos) << unknown.log;
  // An unknown version has no content of its own, so once the live file is gone nothing is left to
  // show and the error comes through.
  std::filesystem::remove(drive_folder() / "shot.png");
  Answer gone = version_preview("shot.png", "v_unknown");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.text, "version_not_found");
}

// The stored thumbnail of a version whose file the archive answers for is shown from
// the archive's copy of its source and frame, reading no history document; where the
// archive cannot answer, from the document: the same picture and the same line.
TEST_F(PreviewCommandsTest, AStoredThumbnailIsShownWithoutItsDocumentWhereTheArchiveAnswersForTheFile) {
  const std::string v1 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_red));
  capture("shot.png", testing::make_test_png(400, 300, preview_cmd_blue));
  // Drawing the older version records the file's frame, against which a stored thumbnail is
  // checked. Without this step the green thumbnail below would have no frame to fit.
  const Answer rendered = version_preview("shot.png", v1);  // the frame recorded
  ASSERT_TRUE(rendered.ok) << rendered.text;
  ASSERT_TRUE(history_of("shot.png").thumb_frame_w.has_value());
  auto dims = previews::preview_png_dimensions(rendered.png);
  ASSERT_TRUE(dims.has_value());
  testing::put(thumb_path("shot.png", v1), testing::make_test_png(dims->first, dims->second, preview_cmd_green));
  // This answer is the yardstick: each case below must return the same Base64 text and the same
  // single log line.
  const Answer shown = version_preview("shot.png", v1);
  ASSERT_TRUE(shown.ok) << shown.text;
  ASSERT_EQ(shown.log, line("cache=hit", "shot.png", v1, 640));

  // Marks the archive as incomplete or deletes that mark again, in a session of its own. A failed
  // ASSERT in here leaves only this helper, not the test that calls it.
  auto set_incomplete = [&](bool incomplete) {
    auto session = archive::open_archive_session(state());
    ASSERT_TRUE(session.ok());
    if (incomplete) {
      ASSERT_TRUE(archive::timeline_archive_mark_incomplete(session->conn).ok());
    } else {
      ASSERT_TRUE(
          archive::sqlite_exec(session->conn.handle(), "DELETE FROM timeline_meta WHERE key = 'rebuild_incomplete'").ok());
    }
  };
  // Each case takes away one condition for answering from the archive, and its undo restores that
  // condition for the next. The last case has no undo, so a case added after it could start
  // without the file's facts.
  const struct {
    const char* how;
    std::function<void()> arrange, undo;
    bool reads_document;
  } cases[] = {
      {"the archive answers", [] {}, [] {}, false},
      {"the archive is incomplete", [&] { set_incomplete(true); }, [&] { set_incomplete(false); }, true},
      {"the file waits in the pending ledger",
       [&] { archive::timeline_archive_pending_add(root_.path(), kEditsDrive, "shot.png"); },
       [&] { archive::timeline_archive_clear_pending(root_.path(), kEditsDrive, "shot.png"); }, true},
      {"the archive has no facts of the file",
       [&] {
         auto session = archive::open_archive_session(state());
         ASSERT_TRUE(session.ok());
         ASSERT_TRUE(archive::timeline_archive_forget_file_facts(session->conn, kEditsDrive, "shot.png").ok());
       },
       [] {}, true},
  };
  for (const auto& c : cases) {
    c.arrange();
    testing::DiagnosticLogLines diagnostics(root_.path());
    // The count of parsed documents grows over the life of the thread, so the difference is taken.
    // The command is called directly and not by name, which keeps its work on the thread whose
    // count is read.
    const uint64_t before = history::local_history_parses_on_this_thread();
    auto png = history_commands::history_get_version_preview_png_base64(state(), kEditsDrive, "shot.png", v1,
                                                                        std::nullopt, std::nullopt);
    const uint64_t parses = history::local_history_parses_on_this_thread() - before;
    // The log is read before undo runs, so lines written while the archive is restored cannot
    // enter the comparison.
    const std::string log = diagnostics.text();
    c.undo();
    ASSERT_TRUE(png.ok()) << c.how << ": " << png.error();
    EXPECT_EQ(*png, shown.text) << c.how;
    EXPECT_EQ(log, line("cache=hit", "shot.png", v1, 640)) << c.how;
    // The picture and the log line are alike on both routes; only this count tells whether a
    // history document was read.
    EXPECT_EQ(parses > 0, c.reads_document) << c.how << ": " << parses << " documents parsed";
  }

  // The frame the archive keeps holds as the document's does: a thumbnail that does not
  // fit it is no hit.
  testing::put(thumb_path("shot.png", v1), testing::make_test_png(dims->first / 2, dims->second, preview_cmd_green));
  const Answer unfit = version_preview("shot.png", v1);
  ASSERT_TRUE(unfit.ok) << unfit.text;
  EXPECT_EQ(unfit.log.find("cache=hit"), std::string::npos) << unfit.log;
  EXPECT_EQ(preview_cmd_centre_colour(unfit.png), 'r');
}

TEST_F(PreviewCommandsTest, AVersionWhoseContentIsGoneShowsTheLiveFile) {
  const std::string v1 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_red));
  capture("shot.png", testing::make_test_png(400, 300, preview_cmd_blue));
  // Only the stored content of the older version is deleted, and its history entry stays. The
  // version is still known, so the answer falls back to the live file and is not an error.
  std::filesystem::remove(history_root(root_.path()) /
                          history::version_snapshot_rel_path(kEditsDrive, "shot.png", v1).substr(8));
  Answer fallback = version_preview("shot.png", v1);
  ASSERT_TRUE(fallback.ok) << fallback.text;
  EXPECT_EQ(preview_cmd_centre_colour(fallback.png), 'b');
  // The match stops at "abs=" because what follows is a path that differs from run to run.
  EXPECT_NE(fallback.log.find("[perf] version_preview live_file_fallback drive=drive-edits file=shot.png abs="),
            std::string::npos)
      << fallback.log;
}

// A row picture (128 px) is drawn once per version and read back after: the newest
// version's from the file on disk while the file still holds it, an older one's from
// its own content. A kept picture that is damaged is drawn again; the file on disk
// changed since the newest version is never kept, nor shown, as that version's picture.
TEST_F(PreviewCommandsTest, ARowPictureIsDrawnOncePerVersionAndADamagedKeptOneIsDrawnAgain) {
  const std::string v1 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_red));
  const std::string v2 = capture("shot.png", testing::make_test_png(400, 300, preview_cmd_blue));
  const std::filesystem::path kept_folder = previews::preview_cache_dir(root_.path()) / "kept";
  // Lists the pictures now on disk. The error code keeps a folder that does not exist yet from
  // throwing, so before the first picture the list is simply empty.
  auto kept_files = [&] {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(kept_folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) found.push_back(it->path());
    }
    return found;
  };
  const nlohmann::json row = {{"maxPx", 128}};

  const Answer newest = version_preview("shot.png", v2, row);
  ASSERT_TRUE(newest.ok) << newest.text;
  EXPECT_EQ(preview_cmd_centre_colour(newest.png), 'b');
  EXPECT_NE(newest.log.find(line("live_file_latest", "shot.png", v2, 128)), std::string::npos) << newest.log;
  // One request leaves one kept picture. The count of two further down shows that the older
  // version gets its own file and does not replace this one.
  ASSERT_EQ(kept_files().size(), 1u);
  const Answer newest_again = version_preview("shot.png", v2, row);
  ASSERT_TRUE(newest_again.ok) << newest_again.text;
  // The log holds this one line and nothing more, so neither the live file nor the version's
  // content was drawn again.
  EXPECT_EQ(newest_again.log, line("kept=hit", "shot.png", v2, 128));
  EXPECT_EQ(newest_again.png, newest.png);

  const Answer older = version_preview("shot.png", v1, row);
  ASSERT_TRUE(older.ok) << older.text;
  EXPECT_EQ(preview_cmd_centre_colour(older.png), 'r');
  EXPECT_NE(older.log.find(line("cache=materialize", "shot.png", v1, 128)), std::string::npos) << older.log;
  ASSERT_EQ(kept_files().size(), 2u);
  EXPECT_EQ(version_preview("shot.png", v1, row).log, line("kept=hit", "shot.png", v1, 128));
  // The render recorded the file's frame; the newest one's picture, kept before, stays.
  ASSERT_TRUE(history_of("shot.png").thumb_frame_w.has_value());
  // Drawing the older version recorded a frame for the file, which must not make the picture kept
  // earlier for the newest version unusable.
  EXPECT_EQ(version_preview("shot.png", v2, row).log, line("kept=hit", "shot.png", v2, 128));

  // Damaged: one byte of each kept picture changed; each is drawn again and kept anew.
  for (const auto& path : kept_files()) {
    std::string bytes = testing::slurp(path);
    ASSERT_GT(bytes.size(), 100u);
    // One bit is flipped in the middle and the length stays the same, so the damage can be noticed
    // only by looking at the content, not at the size.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    testing::put(path, bytes);
  }
  const Answer redrawn = version_preview("shot.png", v1, row);
  ASSERT_TRUE(redrawn.ok) << redrawn.text;
  EXPECT_EQ(preview_cmd_centre_colour(redrawn.png), 'r');
  EXPECT_NE(redrawn.log.find(line("cache=materialize", "shot.png", v1, 128)), std::string::npos) << redrawn.log;
  // The damaged file was replaced by a sound one, so the version is drawn once more and not on
  // each later request.
  EXPECT_EQ(version_preview("shot.png", v1, row).log, line("kept=hit", "shot.png", v1, 128));
  const Answer newest_redrawn = version_preview("shot.png", v2, row);
  EXPECT_NE(newest_redrawn.log.find(line("live_file_latest", "shot.png", v2, 128)), std::string::npos)
      << newest_redrawn.log;
  EXPECT_EQ(version_preview("shot.png", v2, row).log, line("kept=hit", "shot.png", v2, 128));

  // The file changed on disk and not recorded yet: the newest version shows its own
  // content (blue), drawn from it and kept, never the file's new look (green).
  for (const auto& path : kept_files()) std::filesystem::remove(path);
  testing::put(drive_folder() / "shot.png", testing::make_test_png(400, 300, preview_cmd_green));
  const Answer moved_on = version_preview("shot.png", v2, row);
  ASSERT_TRUE(moved_on.ok) << moved_on.text;
  // Blue is the recorded content and green what the disk holds now. Showing green would give the
  // version a look it never had, and keeping it would make that last.
  EXPECT_EQ(preview_cmd_centre_colour(moved_on.png), 'b');
  EXPECT_EQ(moved_on.log.find("live_file_latest"), std::string::npos) << moved_on.log;
  EXPECT_EQ(version_preview("shot.png", v2, row).log, line("kept=hit", "shot.png", v2, 128));
}

TEST_F(PreviewCommandsTest, TwoSimultaneousRequestsRenderOnceAndGetTheSameBytes) {
  const std::string v1 = capture("big.png", testing::make_test_png(2400, 1600, preview_cmd_red));
  // The second capture makes the big picture an older version, so it is rendered from its own
  // content and not taken from the live file.
  capture("big.png", testing::make_test_png(400, 300, preview_cmd_blue));
  // One log watcher covers both calls, since the test counts renders across the two. They use call
  // and not run, which captures standard error and cannot overlap with itself.
  testing::DiagnosticLogLines diagnostics(root_.path());
  const nlohmann::json a = args({{"fileName", "big.png"}, {"versionId", v1}, {"maxPx", 1280}});
  auto first = std::async(std::launch::async, [&] { return call("history_get_version_preview_png_base64", a); });
  auto second = std::async(std::launch::async, [&] { return call("history_get_version_preview_png_base64", a); });
  CommandReply ra = first.get(), rb = second.get();
  const std::string log = diagnostics.text();
  // The checks hold whether the second request joins a running render or comes after it and finds
  // the result.
  ASSERT_TRUE(ra.ok && rb.ok) << ra.json << rb.json;
  EXPECT_EQ(ra.json, rb.json);
  const size_t at = log.find("cache=materialize");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching again from just past the first match proves there was exactly one render for the two
  // requests.
  EXPECT_EQ(log.find("cache=materialize", at + 1), std::string::npos) << log;
  // The same version at another size is another render.
  Answer other = version_preview("big.png", v1, {{"maxPx", 640}});
  ASSERT_TRUE(other.ok);
  EXPECT_NE(other.log.find(line("cache=materialize", "big.png", v1, 640)), std::string::npos) << other.log;
}

TEST_F(PreviewCommandsTest, MaxPxIsClampedAndTheAnswerIsPaddedBase64) {
  // The picture is twice as wide as high, so its width is the side that maxPx governs and the loop
  // can compare the width alone.
  testing::put(drive_folder() / "wide.png", testing::make_test_png(400, 200));
  const struct {
    nlohmann::json asked;
    uint32_t side;
  } cases[] = {{nullptr, 640}, {0, 128}, {100, 128}, {128, 128}, {129, 129}, {1600, 1600}, {5000, 1600}};
  for (const auto& c : cases) {
    Answer live = live_preview("wide.png", {{"maxPx", c.asked}});
    ASSERT_TRUE(live.ok) << live.text;
    auto dims = previews::preview_png_dimensions(live.png);
    ASSERT_TRUE(dims.has_value());
    EXPECT_EQ(dims->first, c.side) << c.asked.dump();
    const size_t n = live.png.size();
    // Each started group of three bytes takes four characters. Four bytes give 4 * ((4 + 2) / 3) =
    // 8 characters and, as 4 % 3 is 1, end in two padding signs; five bytes also give 8 but end in
    // one.
    EXPECT_EQ(live.text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(live.text.ends_with("=="), n % 3 == 1);
    EXPECT_EQ(live.text.ends_with("=") && !live.text.ends_with("=="), n % 3 == 2);
  }
  const std::string v1 = capture("wide.png", testing::make_test_png(400, 200));
  Answer version = version_preview("wide.png", v1, {{"maxPx", 0}});
  ASSERT_TRUE(version.ok);
  // The version command clamps in the same way: 0 was asked for and the log says 128.
  EXPECT_NE(version.log.find(line("cache=miss", "wide.png", v1, 128)), std::string::npos) << version.log;
}

TEST_F(PreviewCommandsTest, LivePreviewRefusals) {
  Drive webdav;
  webdav.id = "drive-dav";
  webdav.name = "Server";
  webdav.type = "webdav";
  webdav.status = "online";
  webdav.server_url = "http://127.0.0.1:9/dav";
  Drive local;
  local.id = kEditsDrive;
  local.name = "Studio";
  local.type = "local";
  local.status = "online";
  local.local_mount_path = drive_folder().string();
  // Both drives are registered, so the refusal for the server drive is about its type, while
  // "drive-none" is the one id that is unknown.
  register_drives({local, webdav});
  testing::put(drive_folder() / "model.xyz", "geometry");
  testing::put(drive_folder() / "ok.png", testing::make_test_png(50, 40));
  // Links to a picture and a folder outside the drive folder are never read through.
  testing::TempFolder outside;
  // The target is a proper picture that could be drawn, so the refusals of the two links come from
  // leaving the drive folder and not from a missing or unreadable file.
  testing::put(outside.path() / "secret.png", testing::make_test_png(50, 40));
  std::filesystem::create_symlink(outside.path() / "secret.png", drive_folder() / "linked.png");
  std::filesystem::create_symlink(outside.path(), drive_folder() / "linked-folder");
  // Backslashes, a drive letter and a parent step are refused by form, as none of those files
  // exists and the code is still invalid_path. A well-formed name without a file gives
  // path_not_found, and model.xyz exists but is of a kind that cannot be drawn.
  const struct {
    const char* drive;
    const char* file;
    const char* code;
  } cases[] = {
      {"drive-none", "ok.png", "drive_not_found"},      {"drive-dav", "ok.png", "live_preview_not_supported"},
      {kEditsDrive, "\\x", "invalid_path"},             {kEditsDrive, "C:\\x", "invalid_path"},
      {kEditsDrive, "../x", "invalid_path"},            {kEditsDrive, "missing.png", "path_not_found"},
      {kEditsDrive, "model.xyz", "preview_not_supported"}, {kEditsDrive, "  ", "invalid_input"},
      {kEditsDrive, "linked.png", "invalid_path"},      {kEditsDrive, "linked-folder/secret.png", "invalid_path"},
  };
  for (const auto& c : cases) {
    Answer a = run("history_get_live_file_preview_png_base64", {{"driveId", c.drive}, {"fileName", c.file}});
    EXPECT_FALSE(a.ok) << c.file;
    EXPECT_EQ(a.text, c.code) << c.drive << " " << c.file;
  }
  // The same file succeeds on the local drive, so the refusals for ok.png above were due to the
  // drive and not the picture.
  EXPECT_TRUE(live_preview("ok.png").ok);
}

TEST_F(PreviewCommandsTest, VersionPreviewRefusesBadIdsBeforeAnything) {
  // Each case spoils one field and leaves the others filled. No a.png exists here, yet the answer
  // is invalid_input and not a missing version, so the form is checked before any lookup.
  const struct {
    const char* drive;
    const char* file;
    const char* version;
  } cases[] = {{"  ", "a.png", "v1"}, {kEditsDrive, "", "v1"}, {kEditsDrive, "a.png", " "},
               {kEditsDrive, "a.png", "path:/etc/passwd"}};
  for (const auto& c : cases) {
    Answer a = run("history_get_version_preview_png_base64",
                   {{"driveId", c.drive}, {"fileName", c.file}, {"versionId", c.version}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "invalid_input") << c.version;
  }
}

TEST_F(PreviewCommandsTest, TheHistoryIndexIsWrittenOnlyUnderTheIoLock) {
  const std::string v1 = capture("shot.png", testing::make_test_png(100, 80));
  const auto index = history_root(root_.path()) / "history_index.json";
  // With the index removed, its return can only be the work of the request that follows.
  std::filesystem::remove(index);
  // Declared outside the block on purpose: the future of such an async call waits in its
  // destructor. Inside the block, after the guard, it would be destroyed while the lock is still
  // held and wait for ever for a request that needs that lock.
  std::future<CommandReply> reply;
  {
    auto guard = state().io_lock->lock();
    reply = std::async(std::launch::async, [&] {
      return call("history_get_version_preview_png_base64", args({{"fileName", "shot.png"}, {"versionId", v1}}));
    });
    // The request has had 300 ms and is still waiting, with the lock held by this thread.
    EXPECT_EQ(reply.wait_for(300ms), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(index));
  }
  // The answer is fetched only after the block has released the lock; asking for it inside would
  // never return.
  EXPECT_TRUE(reply.get().ok);
  EXPECT_TRUE(std::filesystem::exists(index));
}

// Pictures a silent renderer's failure marks would refuse, read from the file's own
// pixels: each is shown as it is (a Photoshop canvas at its own size).
TEST_F(PreviewCommandsTest, PicturesReadFromTheFileAreShownHoweverTheyLook) {
  using Paint = std::function<std::array<uint8_t, 3>(uint32_t x, uint32_t y)>;
  // White below, a dark shape on a mid-toned top.
  const Paint sheet = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 3> {
    if (y >= 50) return {255, 255, 255};
    // The dark shape covers x from 30 to 89 and y from 10 to 39 at value 30, on a surround of 150.
    const uint8_t v = x >= 30 && x < 90 && y >= 10 && y < 40 ? 30 : 150;
    return {v, v, v};
  };
  // Cyan at the top to magenta at the bottom.
  const Paint cyan_to_magenta = [](uint32_t, uint32_t y) -> std::array<uint8_t, 3> {
    // The picture is 80 rows high, so t runs from 0 in row 0 to 255 in row 79; row 40 gives 40 *
    // 255 / 79 = 129. Red and green always add up to 255.
    const uint8_t t = uint8_t(y * 255 / 79);
    return {t, uint8_t(255 - t), 255};
  };
  const Paint tiny = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 3> {
    // On a 20 by 12 canvas the largest values are 19 * 12 = 228 and 11 * 20 = 220, so neither
    // overflows a byte. The limit matters if the canvas grows.
    return {uint8_t(x * 12), uint8_t(y * 20), 90};
  };
  auto psd = [](uint32_t w, uint32_t h, const Paint& paint) {
    testing::PsdCompositeSpec spec;
    spec.width = w;
    spec.height = h;
    spec.sample = [paint](uint16_t channel, uint32_t x, uint32_t y) { return paint(x, y)[channel]; };
    return testing::make_test_psd_composite(spec);
  };
  // The same sheet appears as a Photoshop file and as a PNG to show the difference in size: the
  // first stays at 120 by 100, the second is enlarged to 640 by 100 * 640 / 120 = 533.
  const struct {
    const char* file;
    std::string bytes;
    uint32_t source_w, source_h;
    Paint paint;
    std::pair<uint32_t, uint32_t> shown;
  } cases[] = {
      {"tiny.psd", psd(20, 12, tiny), 20, 12, tiny, {20, 12}},
      {"sheet.psd", psd(120, 100, sheet), 120, 100, sheet, {120, 100}},
      {"sheet.png", testing::make_test_png(120, 100, sheet), 120, 100, sheet, {640, 533}},
      {"gradient.psd", psd(100, 80, cyan_to_magenta), 100, 80, cyan_to_magenta, {100, 80}},
  };
  for (const auto& c : cases) {
    testing::put(drive_folder() / c.file, c.bytes);
    Answer a = live_preview(c.file);
    auto image = a.ok ? previews::decode_png_rgba(a.png) : std::nullopt;
    if (!image || std::pair{image->width, image->height} != c.shown) {
      ADD_FAILURE() << c.file << ": " << (a.ok ? "shown at another size" : a.text);
      // Goes on to the next file, because there is no picture to read points from and one bad
      // format should not hide the results of the others.
      continue;
    }
    // Points inside flat areas of the source (away from edges a filter would blend).
    for (const auto& [fx, fy] : {std::pair{0.1, 0.1}, std::pair{0.5, 0.25}, std::pair{0.15, 0.6},
                                 std::pair{0.5, 0.9}, std::pair{0.9, 0.45}}) {
      const uint32_t sx = uint32_t(fx * c.source_w), sy = uint32_t(fy * c.source_h);
      // Takes the middle of the source pixel to the matching output pixel. In sheet.png the point
      // 0.5, 0.25 is source pixel 60, 25; x is 60.5 * 640 / 120 = 322 and y is 25.5 * 533 / 100 =
      // 135, inside the dark shape.
      const uint32_t x = uint32_t((sx + 0.5) * image->width / c.source_w);
      const uint32_t y = uint32_t((sy + 0.5) * image->height / c.source_h);
      const uint8_t* p = image->pixels.data() + (size_t(y) * image->width + x) * 4;
      const auto want = c.paint(sx, sy);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(int(p[k]), int(want[k]), 8) << c.file << " at " << sx << "," << sy;
    }
  }
}

// Every depth and colour mode Photoshop saves, through the live preview: the whole
// canvas (smaller than the preview, so at its own size) in the colour it holds.
TEST_F(PreviewCommandsTest, PhotoshopDocumentsOfEveryDepthAndColourModeShowTheirColours) {
  const auto flat = [](std::vector<uint8_t> values) {
    // Channels beyond the given values read as 0, so a document asking for more channels than
    // listed does not read past the end.
    return [values](uint16_t channel, uint32_t, uint32_t) { return channel < values.size() ? values[channel] : 0; };
  };
  // The palette holds 256 reds, then 256 greens, then 256 blues. Entry 1 is therefore spread over
  // bytes 1, 257 and 513, and a picture filled with index 1 must show 10, 200, 30.
  std::string palette(768, '\0');
  palette[1] = char(10);          // entry 1: red
  palette[256 + 1] = char(200);   // green
  palette[512 + 1] = char(30);    // blue
  const struct {
    const char* file;
    uint16_t depth, mode, channels;
    testing::PsdSampleFn sample;
    std::array<float, 3> linear;  // at depth 32, the linear-light samples
    std::string colour_mode_data;
    // Linear light is converted to screen values: 0.18 becomes about 0.461 on the sRGB curve, and
    // 0.461 * 255 is 118. In Lab, 128 for lightness is about 50 percent and 128 for a and b is
    // neutral, which gives the grey 119.
    std::array<int, 3> shown;
  } cases[] = {
      {"rgb8.psd", 8, 3, 3, flat({200, 100, 50}), {}, "", {200, 100, 50}},
      {"rgb16.psd", 16, 3, 3, flat({200, 100, 50}), {}, "", {200, 100, 50}},
      {"rgb32.psd", 32, 3, 3, {}, {0.18f, 1.0f, 0.0f}, "", {118, 255, 0}},
      {"grey32.psd", 32, 1, 1, {}, {0.18f, 0, 0}, "", {118, 118, 118}},
      {"lab8.psd", 8, 9, 3, flat({128, 128, 128}), {}, "", {119, 119, 119}},
      {"lab16.psd", 16, 9, 3, flat({128, 128, 128}), {}, "", {119, 119, 119}},
      {"indexed.psd", 8, 2, 1, flat({1}), {}, palette, {10, 200, 30}},
      {"bitmap.psd", 1, 0, 1, flat({0}), {}, "", {0, 0, 0}},
      {"duotone.psd", 8, 8, 1, flat({90}), {}, "", {90, 90, 90}},
      {"multichannel.psd", 8, 7, 3, flat({20, 220, 120}), {}, "", {20, 220, 120}},
  };
  for (const auto& c : cases) {
    testing::PsdCompositeSpec spec;
    spec.width = 100;
    spec.height = 150;
    spec.depth = c.depth;
    spec.mode = c.mode;
    spec.channels = c.channels;
    spec.colour_mode_data = c.colour_mode_data;
    // Documents of depth 32 are filled from floating-point samples and the others from bytes, so
    // only one of the two functions is set.
    if (c.depth == 32) {
      spec.float_sample = [linear = c.linear](uint16_t channel, uint32_t, uint32_t) {
        return channel < 3 ? linear[channel] : 0.0f;
      };
    } else {
      spec.sample = c.sample;
    }
    testing::put(drive_folder() / c.file, testing::make_test_psd_composite(spec));
    Answer a = live_preview(c.file);
    auto image = a.ok ? previews::decode_png_rgba(a.png) : std::nullopt;
    if (!image || image->width != 100 || image->height != 150) {
      ADD_FAILURE() << c.file << ": " << (a.ok ? "shown at another size" : a.text);
      continue;
    }
    // The middle pixel of the 100 by 150 canvas starts at (75 * 100 + 50) * 4 = 30200. The colour
    // is flat, so one point stands for the picture, with 3 steps of room for conversion.
    const uint8_t* p = image->pixels.data() + (size_t(75) * image->width + 50) * 4;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(int(p[k]), c.shown[k], 3) << c.file << " channel " << k;
  }
}

// Saved without "maximise compatibility": a white sheet where the composite goes, the
// version info saying so, the picture in the header thumbnail only.
TEST_F(PreviewCommandsTest, ADocumentSavedWithoutACompositeShowsItsHeaderPictureAndNamesIt) {
  testing::PsdCompositeSpec spec;
  spec.width = 300;
  spec.height = 200;
  // The composite is white all over, so an answer drawn from it would fail the centre test below.
  spec.sample = [](uint16_t, uint32_t, uint32_t) -> uint8_t { return 255; };
  spec.has_real_merged_data = false;
  spec.thumbnail_resource = 1036;
  const std::string v1 = capture("layers.psd", testing::make_test_psd_composite(spec));
  // Changed only after the first capture, so the older version keeps the helper's own thumbnail
  // while the live file carries one of 150 by 100. The new bytes also make the second capture
  // differ from the first.
  spec.thumbnail_jpeg = testing::make_test_jpeg(150, 100);
  capture("layers.psd", testing::make_test_psd_composite(spec));
  // The thumbnail's gradient at the centre (make_test_jpeg), not the white sheet.
  auto centre_is_thumbnail = [](const std::string& png) {
    auto image = previews::decode_png_rgba(png);
    if (!image || image->width == 0) return false;
    const uint8_t* p = image->pixels.data() + (size_t(image->height / 2) * image->width + image->width / 2) * 4;
    // Each channel may be off by up to 11, which leaves room for JPEG loss and still keeps white,
    // at 255, far outside.
    return std::abs(p[0] - 135) < 12 && std::abs(p[1] - 140) < 12 && std::abs(p[2] - 120) < 12;
  };

  Answer live = live_preview("layers.psd");
  ASSERT_TRUE(live.ok) << live.text;
  // At its own size, never enlarged.
  EXPECT_EQ(previews::preview_png_dimensions(live.png), (std::pair{150u, 100u}));
  EXPECT_TRUE(centre_is_thumbnail(live.png));
  EXPECT_NE(live.log.find("[perf] history_get_live_file_preview source=header_thumbnail_no_composite drive=" +
                          std::string(kEditsDrive) + " file=layers.psd maxPx=640\n"),
            std::string::npos)
      << live.log;

  // The older version is drawn from its stored content, so this shows that the header picture is
  // found there too and not only in the live file.
  Answer older = version_preview("layers.psd", v1, {{"maxPx", 1280}});
  ASSERT_TRUE(older.ok) << older.text;
  EXPECT_TRUE(centre_is_thumbnail(older.png));
  EXPECT_NE(older.log.find("[perf] version_preview source=header_thumbnail_no_composite drive=" +
                           std::string(kEditsDrive) + " file=layers.psd versionId=" + v1 + "\n"),
            std::string::npos)
      << older.log;
}

TEST_F(PreviewCommandsTest, ACapturedPsdIsRenderedFromItsCompositeAndThenAnsweredFromDisk) {
  testing::PsdCompositeSpec spec;
  spec.width = 1500;
  spec.height = 1000;
  spec.thumbnail_resource = 1036;
  const std::string v1 = capture("art.psd", testing::make_test_psd_composite(spec));
  // New pixels make the second capture different, so art.psd on disk no longer matches v1 and the
  // older version needs its own render.
  spec.sample = [](uint16_t channel, uint32_t x, uint32_t) { return uint8_t(channel == 2 ? 220 : x % 50); };
  capture("art.psd", testing::make_test_psd_composite(spec));

  Answer rendered = version_preview("art.psd", v1, {{"maxPx", 1280}});
  ASSERT_TRUE(rendered.ok) << rendered.text;
  // The width takes the full 1280 and the height is 1000 * 1280 / 1500 = 853.3, cut to 853.
  EXPECT_EQ(previews::preview_png_dimensions(rendered.png), (std::pair{1280u, 853u}));
  EXPECT_NE(rendered.log.find("cache=materialize"), std::string::npos) << rendered.log;
  Answer again = version_preview("art.psd", v1, {{"maxPx", 1280}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.png, rendered.png);
  // A single hit line shows that the large size, too, is answered from disk and not rendered
  // twice.
  EXPECT_EQ(again.log, line("cache=hit", "art.psd", v1, 1280));
  // The normal thumbnail was written too, framed at 640.
  Answer normal = version_preview("art.psd", v1);
  ASSERT_TRUE(normal.ok);
  // Nobody has asked for the size 640 before, yet it is a hit: the larger render wrote this
  // thumbnail along the way. Its height, 426.7 by the source's proportions, is cut to 426.
  EXPECT_EQ(normal.log, line("cache=hit", "art.psd", v1, 640));
  EXPECT_EQ(previews::preview_png_dimensions(normal.png), (std::pair{640u, 426u}));
}

// A live picture is kept only when its file kept one stamp from before the drawing to
// after the content check: a file rewritten in place with the same bytes (its times
// changed) may have been drawn half written, so its picture is not kept.
TEST_F(PreviewCommandsTest, ALivePictureIsNotKeptWhenItsFileChangedWhileDrawn) {
  const std::string png = testing::make_test_png(400, 300, preview_cmd_red);
  capture("shot.png", png);
  // Taken from the captured bytes, so it stands for the content recorded for the version and can
  // be compared with the open file.
  const std::string content_sha256 = sha256_hex(png);

  auto untouched = previews::live_file_preview_for_version(state(), kEditsDrive, "shot.png", 128);
  ASSERT_TRUE(untouched.has_value());
  // The drawing hands back the file still open together with its stamp; both are needed afterwards
  // to decide whether the picture may be kept.
  ASSERT_TRUE(untouched->held_stamp.has_value());
  EXPECT_TRUE(previews::open_file_has_content(untouched->held_file->file.get(), content_sha256));
  // Both conditions hold for an untouched file: the content has the recorded hash and the stamp is
  // the one taken for the drawing.
  EXPECT_TRUE(previews::live_picture_file_unchanged(*untouched));

  auto rewritten = previews::live_file_preview_for_version(state(), kEditsDrive, "shot.png", 128);
  ASSERT_TRUE(rewritten.has_value());
  // The same bytes written again after the drawing: the content matches, the stamp not.
  const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::futimens(rewritten->held_file->file.get(), times), 0);
  // The hash still matches, so a check of content alone would let this picture be kept. Only the
  // stamp reveals that the file was touched after the drawing began.
  EXPECT_TRUE(previews::open_file_has_content(rewritten->held_file->file.get(), content_sha256));
  EXPECT_FALSE(previews::live_picture_file_unchanged(*rewritten));
}

}  // namespace
}  // namespace kelvo
