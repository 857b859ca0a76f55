// The local watcher's cycles over a real drive folder, real captures and a scripted
// clock: what a save becomes, what the gate refuses and when it is taken after all,
// the first-sight age rule, times that go back, large files, save temporaries,
// failed captures and files that are no regular files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "capture/delta_capture.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/open_context.h"
#include "support/stamp_wait.h"
#include "support/text_match.h"
#include "watch/capture_retry.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopDrive;

bool loop_log_has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST(LocalWatcherCycle, ANewFileGivesOneAutoSavedVersionAndAHistoryOkLine) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("notes/draft.txt", std::string(1000, 'a'));
  drive.cycle();

  const auto versions = drive.versions("notes/draft.txt");
  ASSERT_EQ(versions.size(), 1u) << drive.log();
  EXPECT_EQ(versions[0].reason, "auto_saved");
  EXPECT_EQ(versions[0].size_bytes, 1000u);
  EXPECT_TRUE(loop_log_has(drive.log(), "[local_watcher] history_ok driveId=" + drive.drive_id +
                                            " fileName=notes/draft.txt historyId=" + versions[0].id))
      << drive.log();
  auto activity = activity_log_list(drive.root(), 50);
  ASSERT_TRUE(activity.ok());
  ASSERT_FALSE(activity.value().empty());
  EXPECT_EQ(activity.value()[0].kind, "history.auto_saved");
  EXPECT_EQ(activity.value()[0].meta, (nlohmann::json{{"driveId", drive.drive_id},
                                                      {"fileName", "notes/draft.txt"},
                                                      {"historyEventId", versions[0].id},
                                                      {"reason", "auto_saved"}}));

  // Unchanged, it is not captured again.
  drive.cycle();
  drive.cycle();
  EXPECT_EQ(drive.versions("notes/draft.txt").size(), 1u);
  // Cycle 1 logs the walk.
  EXPECT_TRUE(loop_log_has(drive.log(), "turn_start driveId=" + drive.drive_id)) << drive.log();
}

TEST(LocalWatcherCycle, ASaveRefusedForTheIntervalIsCapturedOnceTheIntervalHasPassed) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("poster.psd", std::string(1000, 'a'));
  drive.cycle();
  ASSERT_EQ(drive.sizes("poster.psd"), (std::vector<uint64_t>{1000})) << drive.log();

  // Saved again at once: it settles 1 s after the first version, within the
  // balanced preset's 2 s.
  drive.write("poster.psd", std::string(1100, 'b'));
  drive.watcher->run_cycle();
  EXPECT_TRUE(loop_log_has(drive.log(), "[local_watcher] gate_skip driveId=" + drive.drive_id +
                                            " file=poster.psd reason=gate_min_interval"))
      << drive.log();
  EXPECT_EQ(drive.sizes("poster.psd"), (std::vector<uint64_t>{1000}));

  // The next cycle puts the same content to the gate again: it passes now.
  drive.cycle();
  EXPECT_EQ(drive.sizes("poster.psd"), (std::vector<uint64_t>{1000, 1100})) << drive.log();
  drive.cycle();
  EXPECT_EQ(drive.sizes("poster.psd"), (std::vector<uint64_t>{1000, 1100}));
}

TEST(LocalWatcherCycle, TheLastSaveOfABurstIsTheOneCaptured) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("cut.prproj", std::string(1000, 'a'));
  drive.cycle();
  drive.write("cut.prproj", std::string(1100, 'b'));
  drive.watcher->run_cycle();  // refused: 1 s after the first version
  // Saved once more before the next cycle; that content is what gets captured.
  drive.clock->advance(1s);
  drive.write("cut.prproj", std::string(1200, 'c'));
  drive.cycle();
  drive.cycle();
  EXPECT_EQ(drive.sizes("cut.prproj"), (std::vector<uint64_t>{1000, 1200})) << drive.log();
}

TEST(LocalWatcherCycle, ARefusalForAVersionDatedInTheFutureIsNotPutToTheGateAgainAndAgain) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("clip.aep", std::string(1000, 'a'));
  drive.cycle();
  ASSERT_EQ(drive.versions("clip.aep").size(), 1u) << drive.log();
  drive.clock->advance(5s);
  drive.write("clip.aep", std::string(1100, 'b'));
  // The clock is then put back an hour: the newest version lies in the future, so the
  // interval cannot pass by waiting and the save is refused as the gate says.
  drive.clock->set_wall_ms(drive.clock->wall_ms() - 3'600'000);
  for (int i = 0; i < 6; ++i) drive.cycle();
  const std::string refusal = "gate_skip driveId=" + drive.drive_id + " file=clip.aep reason=gate_min_interval";
  size_t lines = 0;
  for (size_t at = drive.log().find(refusal); at != std::string::npos; at = drive.log().find(refusal, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << drive.log();
  EXPECT_EQ(drive.watcher->seen(drive.file_key("clip.aep"))->retry, watch::SeenRetry::none);
  EXPECT_EQ(drive.versions("clip.aep").size(), 1u);
}

TEST(LocalWatcherCycle, AFileFirstSeenWithoutAHistoryIsCapturedWhateverItsAge) {
  struct Case {
    int64_t age_s;
    size_t versions;
  };
  for (const Case c : {Case{0, 1}, Case{600, 1}, Case{601, 1}, Case{86'400, 1}}) {
    SCOPED_TRACE(c.age_s);
    LoopDrive drive(testing::loop_wall_start_ms());
    testing::put(drive.folder / "old.docx", "some words");
    drive.clock->set_wall_ms(drive.clock->wall_ms() - c.age_s * 1000);
    ASSERT_TRUE(testing::set_modified_to_wall(drive.folder / "old.docx", *drive.clock));
    drive.clock->set_wall_ms(drive.clock->wall_ms() + c.age_s * 1000);
    drive.watcher->run_cycle();
    EXPECT_EQ(drive.versions("old.docx").size(), c.versions) << drive.log();
    // Remembered: not looked at again until it changes.
    EXPECT_TRUE(drive.watcher->seen(drive.file_key("old.docx")).has_value());
    drive.cycle();
    EXPECT_EQ(drive.versions("old.docx").size(), c.versions);
  }
}

TEST(LocalWatcherCycle, AModificationTimeThatGoesBackIsRememberedAndTheNextLaterOneCaptured) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("book.indd", std::string(1000, 'a'));
  drive.cycle();
  ASSERT_EQ(drive.versions("book.indd").size(), 1u);
  const int64_t first = drive.watcher->seen(drive.file_key("book.indd"))->modified_ns;
  drive.cycle();
  const int64_t wall = drive.clock->wall_ms();

  // An older copy restored over it: remembered with its older time, not captured.
  drive.clock->set_wall_ms(wall - 3'600'000);
  drive.write("book.indd", std::string(900, 'o'));
  drive.clock->set_wall_ms(wall);
  drive.cycle();
  EXPECT_EQ(drive.versions("book.indd").size(), 1u) << drive.log();
  const int64_t remembered = drive.watcher->seen(drive.file_key("book.indd"))->modified_ns;
  EXPECT_EQ(remembered, (wall - 3'600'000) * 1'000'000);
  EXPECT_LT(remembered, first);

  // Saved again with a time after the older one (still before the first): captured.
  drive.clock->set_wall_ms(wall - 3'000'000);
  drive.write("book.indd", std::string(950, 'n'));
  drive.clock->set_wall_ms(wall);
  drive.cycle();
  EXPECT_EQ(drive.sizes("book.indd"), (std::vector<uint64_t>{1000, 950})) << drive.log();
}

TEST(LocalWatcherCycle, AFileOver100MiBIsCapturedFromItsPath) {
  LoopDrive drive(testing::loop_wall_start_ms());
  const fs::path big = drive.folder / "footage.mov";
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "moov", 4), 4);
    ASSERT_EQ(::ftruncate(fd, 150LL * 1024 * 1024), 0);  // sparse
    ::close(fd);
  }
  ASSERT_TRUE(testing::set_modified_to_wall(big, *drive.clock));
  drive.cycle();
  EXPECT_EQ(drive.sizes("footage.mov"), (std::vector<uint64_t>{150ULL * 1024 * 1024})) << drive.log();
  EXPECT_TRUE(loop_log_has(drive.log(), "[local_watcher] driveId=" + drive.drive_id +
                                            " file=footage.mov fs::read 실패(권한 또는 샌드박스)"))
      << drive.log();
}

TEST(LocalWatcherCycle, ASaveTemporaryIsRecordedUnderThePlainName) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("report_kelvo_new.docx", "the new text");
  drive.cycle();
  EXPECT_EQ(drive.versions("report.docx").size(), 1u) << drive.log();
  EXPECT_TRUE(loop_log_has(drive.log(), "history_ok driveId=" + drive.drive_id + " fileName=report.docx "))
      << drive.log();
}

TEST(LocalWatcherCycle, IgnoredFilesAreNeverCaptured) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("~$report.docx", "lock");
  drive.write("render.tmp", "partial");
  drive.write("fonts/Brand.OTF", "font");
  // A restore's content on its way into place, and the content rebuilt into it.
  drive.write("keep.restore-tmp.4242.1765000000000", "restored bytes");
  drive.write("keep.restore-tmp.4242.tmp.4242.1765000000001", "restored bytes");
  drive.write("keep.txt", "kept");
  drive.cycle();
  EXPECT_EQ(drive.versions("keep.txt").size(), 1u);
  for (const char* name : {"~$report.docx", "render.tmp", "fonts/Brand.OTF", "keep.restore-tmp.4242.1765000000000",
                           "keep.restore-tmp.4242.tmp.4242.1765000000001"}) {
    EXPECT_TRUE(drive.versions(name).empty()) << name;
    EXPECT_TRUE(drive.watcher->seen(drive.file_key(name))->ignored) << name;
  }
}

TEST(LocalWatcherCycle, NamesThatAreNotUtf8AndANameSpellingAnEscapeKeepHistoriesOfTheirOwn) {
  LoopDrive drive(testing::loop_wall_start_ms());
  // Two names whose invalid bytes would both read as U+FFFD, and a valid name that
  // spells the first one's escaped key: each is a file of its own.
  const std::map<std::string, std::string> captured = {{"x\xff.txt", "bytes of ff"},
                                                       {"x\xfe.txt", "bytes of fe!"},
                                                       {"plain.txt", "the neighbour"},
                                                       {"x%FF.txt", "spelled out"}};
  for (const auto& [name, bytes] : captured) drive.write(name, bytes);
  drive.cycle();
  drive.cycle();

  // Each file's history under its own key, holding that file's bytes.
  const std::map<std::string, std::string> keys = {
      {"x\xff.txt", "x%FF.txt"}, {"x\xfe.txt", "x%FE.txt"}, {"plain.txt", "plain.txt"}, {"x%FF.txt", "x%25FF.txt"}};
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(key);
    const auto versions = drive.versions(key);
    ASSERT_EQ(versions.size(), 1u) << drive.log();
    EXPECT_EQ(versions[0].size_bytes, captured.at(name).size());
    EXPECT_EQ(versions[0].content_hash, capture::content_hash_hex(captured.at(name)));
    auto doc = history::local_history_load(drive.root(), drive.drive_id, key);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->file_name, key);
  }
  auto activity = activity_log_list(drive.root(), 50);
  ASSERT_TRUE(activity.ok());
  for (const auto& entry : activity.value()) EXPECT_NE(entry.kind, watch::kNameRefusedActivity) << entry.meta.dump();
}

TEST(LocalWatcherCycle, IgnoredTemporariesThatAreGoneAreForgottenAtTheNextSafetyWalk) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("fonts/Brand.OTF", "font");
  // An editor's lock and temporary files, each under a name of its own, gone again.
  std::vector<std::string> gone;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "~$draft" + std::to_string(i) + ".docx";
    drive.write(name, "lock");
    drive.cycle();
    ASSERT_TRUE(drive.watcher->seen(drive.file_key(name)).has_value());
    fs::remove(drive.folder / name);
    gone.push_back(name);
  }
  while (drive.watcher->cycles() % 30 != 1) drive.cycle();  // up to the next walk of everything
  for (const std::string& name : gone) EXPECT_FALSE(drive.watcher->seen(drive.file_key(name)).has_value()) << name;
  EXPECT_TRUE(drive.watcher->seen(drive.file_key("fonts/Brand.OTF"))->ignored);
}

// A file the watcher cannot read gets no version: the log and the Activity
// page say so once, and it is captured when it can be read again.
TEST(LocalWatcherCycle, AFileThatCannotBeReadGetsNoVersionAndOneWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "a file its owner may not read is readable to root";
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("locked.psd", "layers nobody may read");
  fs::permissions(drive.folder / "locked.psd", fs::perms::none);
  drive.cycle();
  drive.cycle();

  EXPECT_TRUE(drive.versions("locked.psd").empty()) << drive.log();
  EXPECT_TRUE(loop_log_has(drive.log(), "[local_watcher] unreadable driveId=" + drive.drive_id +
                                            " fileName=locked.psd code=permission_denied"))
      << drive.log();
  auto activity = activity_log_list(drive.root(), 50);
  ASSERT_TRUE(activity.ok());
  size_t warnings = 0;
  for (const auto& entry : activity.value()) {
    EXPECT_NE(entry.kind, "history.auto_saved");
    if (entry.kind != capture::kCaptureStoreFailedActivity) continue;
    ++warnings;
    EXPECT_EQ(entry.meta, (nlohmann::json{{"driveId", drive.drive_id},
                                          {"fileName", "locked.psd"},
                                          {"code", "permission_denied"}}));
  }
  EXPECT_EQ(warnings, 1u);

  fs::permissions(drive.folder / "locked.psd", fs::perms::owner_read | fs::perms::owner_write);
  drive.write("locked.psd", "layers anyone may read");
  drive.cycle();
  EXPECT_EQ(drive.versions("locked.psd").size(), 1u) << drive.log();
}

TEST(LocalWatcherCycle, AFifoInTheFolderNeverBlocksTheCycle) {
  LoopDrive drive(testing::loop_wall_start_ms());
  ASSERT_EQ(::mkfifo((drive.folder / "pipe.psd").c_str(), 0644), 0);
  drive.write("art.psd", "layers");
  auto done = std::async(std::launch::async, [&] { drive.cycle(); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the cycle is stuck";
  EXPECT_EQ(drive.versions("art.psd").size(), 1u);
  EXPECT_TRUE(drive.versions("pipe.psd").empty());
}

// A capture that fails `failures` times with `error`, then records for real; it
// notes the virtual time of every attempt.
struct LoopFlakyCapture {
  int failures = 0;
  IoError error;
  std::vector<int64_t> attempts_ms;
  const testing::ScriptedClock* clock = nullptr;

  watch::VersionCapture fn() {
    return [this](const AppState& state, const capture::RecordVersionRequest& request)
               -> IoResult<capture::RecordedCheckpoint> {
      attempts_ms.push_back(clock->elapsed_ms());
      if (static_cast<int>(attempts_ms.size()) <= failures) return failure(error);
      return capture::record_local_version(state, request);
    };
  }
};

TEST(LocalWatcherCycle, ATransientCaptureFailureIsRetriedWithBackOff) {
  struct Case {
    const char* label;
    IoError error;
    int failures;
    size_t attempts;  // after 30 cycles (0: tried again at every back-off, never given up)
    size_t versions;
  };
  const Case cases[] = {
      {"busy twice", IoError::from_errno(EBUSY), 2, 3, 1},
      {"disk full once", IoError::from_errno(ENOSPC), 1, 2, 1},
      {"lock timeout always", IoError::with_message(IoErrorKind::timed_out, "timeout"), 1000, 0, 0},
      // The file reads: these are the history side's, pending until its folder is mended.
      {"history folder not writable", IoError::from_errno(EACCES), 1000, 0, 0},
      {"history folder read-only", IoError::from_errno(EROFS), 1000, 0, 0},
      {"history folder failing", IoError::from_errno(EIO), 1000, 0, 0},
      {"history folder gone", IoError::from_errno(ENOENT), 1000, 0, 0},
      {"history folder read-only, then mended", IoError::from_errno(EROFS), 3, 4, 1},
      {"invalid input", IoError::with_message(IoErrorKind::invalid_input, "invalid_input"), 1000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopFlakyCapture flaky;
    flaky.failures = c.failures;
    flaky.error = c.error;
    watch::LocalWatcherOptions options;
    LoopDrive drive(testing::loop_wall_start_ms(), [&] {
      options.capture = flaky.fn();
      return options;
    }());
    flaky.clock = drive.clock.get();
    drive.write("scene.blend", std::string(2000, 's'));
    for (int i = 0; i < 30; ++i) drive.cycle();
    if (c.attempts == 0) {
      // Pending for good: more tries than the three retries it once gave up after.
      ASSERT_GT(flaky.attempts_ms.size(), 1u + watch::kCaptureRetryLimit) << drive.log();
    } else {
      ASSERT_EQ(flaky.attempts_ms.size(), c.attempts) << drive.log();
    }
    EXPECT_EQ(drive.versions("scene.blend").size(), c.versions);
    EXPECT_TRUE(loop_log_has(drive.log(), "create_checkpoint 실패 driveId=" + drive.drive_id +
                                              " fileName=scene.blend err=" + c.error.message))
        << drive.log();
    // Each retry waits longer than the one before, the first at least 4 s.
    for (size_t i = 1; i < flaky.attempts_ms.size(); ++i) {
      const int64_t gap = flaky.attempts_ms[i] - flaky.attempts_ms[i - 1];
      EXPECT_GE(gap, watch::capture_retry_delay(static_cast<uint8_t>(i)).count()) << i;
    }
    // A failure given up on, or pending, is tried again when the file changes.
    const size_t before = flaky.attempts_ms.size();
    drive.write("scene.blend", std::string(2100, 't'));
    drive.cycle();
    EXPECT_EQ(flaky.attempts_ms.size(), before + 1) << drive.log();
  }
}

TEST(CaptureRetry, OnlyFailuresThatPassByThemselvesAreTransient) {
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::from_errno(EBUSY)));
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::from_errno(EAGAIN)));
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::from_errno(ENOSPC)));
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::from_errno(EINTR)));
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::with_message(IoErrorKind::other, "disk_full")));
  EXPECT_TRUE(watch::capture_error_is_transient(IoError::with_message(IoErrorKind::other, "timeout")));
  EXPECT_FALSE(watch::capture_error_is_transient(IoError::from_errno(EACCES)));
  EXPECT_FALSE(watch::capture_error_is_transient(IoError::from_errno(ENOENT)));
  EXPECT_FALSE(watch::capture_error_is_transient(IoError::from_errno(EIO)));
  EXPECT_FALSE(watch::capture_error_is_transient(IoError::with_message(IoErrorKind::other, "history_folder_unavailable")));
  EXPECT_FALSE(watch::capture_error_is_transient(IoError::with_message(IoErrorKind::invalid_data, "file_too_large")));
  EXPECT_EQ(watch::capture_retry_delay(1), 4s);
  EXPECT_EQ(watch::capture_retry_delay(2), 8s);
  EXPECT_EQ(watch::capture_retry_delay(3), 16s);
}

TEST(LocalWatcherCycle, AFolderThatIsAFileIsReportedEveryCycle) {
  LoopDrive drive(testing::loop_wall_start_ms());
  fs::remove_all(drive.folder);
  testing::put(drive.folder, "not a folder");
  drive.cycle();
  drive.cycle();
  const std::string line = "[local_watcher] driveId=" + drive.drive_id + " path=" + drive.folder.string() +
                           " 존재안함 또는 디렉터리 아님\n";
  std::string log = drive.log();
  size_t count = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << log;
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(LocalWatcherCycle, ARenamedFileKeepsItsHistoryAndStableId) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("brief.docx", std::string(1000, 'a'));
  drive.cycle();
  const auto before = drive.versions("brief.docx");
  ASSERT_EQ(before.size(), 1u) << drive.log();
  auto stable = history::get_or_create_stable_file_id(drive.root(), drive.drive_id, "brief.docx");
  ASSERT_TRUE(stable.ok());

  fs::rename(drive.folder / "brief.docx", drive.folder / "brief final.docx");
  drive.cycle();
  const auto after = drive.versions("brief final.docx");
  ASSERT_FALSE(after.empty()) << drive.log();
  EXPECT_EQ(after.back().id, before[0].id);
  EXPECT_TRUE(drive.versions("brief.docx").empty());
  EXPECT_EQ(history::stable_file_id_get(drive.root(), drive.drive_id, "brief final.docx"), stable.value());
}

// One script of saves over two cycles' worth of folders, run on a fresh drive by a
// watcher in the given mode; what each file's history holds at the end, by name:
// its versions' sizes (the script gives every content its own size), oldest first.
// (Their times may differ by the order in which one cycle meets the files.)
std::map<std::string, std::vector<uint64_t>> loop_scripted_history(bool marks,
                                                                   watch::LocalWatcherWalks& walks) {
  const int64_t start = 1'797'000'000'000;  // the same virtual start for both modes
  watch::LocalWatcherOptions options;
  options.use_change_marks = marks;
  LoopDrive drive(start, options);
  const std::vector<std::string> names = {"a.psd", "deep/er/b.ai", "c.txt", "new/d.indd", "e.docx"};
  drive.write("a.psd", std::string(1000, 'a'));
  drive.write("deep/er/b.ai", std::string(1000, 'b'));
  drive.cycle();
  // Changes in place, in a deep folder, a new folder with a file, a burst.
  drive.write("a.psd", std::string(1500, 'a'));
  drive.cycle();
  drive.write("deep/er/b.ai", std::string(1300, 'b'));
  drive.write("new/d.indd", std::string(700, 'd'));
  drive.cycle();
  drive.write("c.txt", std::string(100, 'c'));
  drive.watcher->run_cycle();
  drive.write("c.txt", std::string(110, 'c'));  // refused for the interval, captured later
  drive.watcher->run_cycle();
  drive.cycle();
  fs::rename(drive.folder / "new/d.indd", drive.folder / "e.docx");
  drive.clock->at(1500ms, [&] { drive.write("a.psd", std::string(1600, 'A')); });  // while another settles
  drive.cycle();
  for (int i = 0; i < 20; ++i) drive.cycle();  // past the periodic full walk
  drive.write("deep/er/b.ai", std::string(1400, 'B'));
  drive.cycle();
  drive.cycle();

  walks = drive.watcher->walks();
  std::map<std::string, std::vector<uint64_t>> out;
  for (const std::string& name : names) {
    if (auto sizes = drive.sizes(name); !sizes.empty()) out[name] = sizes;
  }
  return out;
}

TEST(LocalWatcherCycle, ChangeMarksCaptureExactlyWhatTheFullWalkCaptures) {
  watch::LocalWatcherWalks full_walks, marked_walks;
  const auto full = loop_scripted_history(false, full_walks);
  const auto marked = loop_scripted_history(true, marked_walks);
  EXPECT_EQ(marked, full);
  // The marks did narrow the walks: most cycles read one folder or none.
  EXPECT_EQ(full_walks.marked + full_walks.idle, 0u);
  EXPECT_GT(marked_walks.marked, 0u);
  EXPECT_GT(marked_walks.idle, 10u);
  EXPECT_LT(marked_walks.full, 5u);
  // The script did capture something in every folder.
  ASSERT_EQ(full.count("a.psd"), 1u);
  EXPECT_EQ(full.at("a.psd").size(), 3u);
  EXPECT_EQ(full.at("deep/er/b.ai").size(), 3u);
  EXPECT_EQ(full.at("c.txt").size(), 2u);
  EXPECT_EQ(full.count("e.docx"), 1u);
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A folder on Linux has no sandbox bookmark to miss: the log never speaks of one.
TEST(LocalWatcherCycle, TheLogSpeaksOfNoSandboxBookmark) {
  testing::LoopDrive drive(testing::loop_wall_start_ms());
  for (int i = 0; i < 3; ++i) drive.cycle();
  EXPECT_EQ(drive.log().find("bookmark"), std::string::npos) << drive.log();
  EXPECT_EQ(drive.log().find("샌드박스"), std::string::npos) << drive.log();
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

TEST(LocalWatcherCycle, ASaveOfASupersededOpenedVersionIsReportedOnceThenCapturedAsAnOrdinarySave) {
  testing::LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("art.psd", std::string(1000, 'a'));
  drive.cycle();
  ASSERT_EQ(drive.versions("art.psd").size(), 1u);
  const std::string opened = drive.versions("art.psd")[0].id;
  drive.write("art.psd", std::string(1500, 'b'));
  drive.cycle();
  ASSERT_EQ(drive.versions("art.psd").size(), 2u) << drive.log();

  // The first version opened over the live file, then saved in its application.
  ASSERT_TRUE(history::open_context_begin(*drive.state, drive.drive_id, "art.psd", opened,
                                          (drive.folder / "art.psd").string())
                  .ok());
  drive.clock->advance(10s);
  drive.write("art.psd", std::string(1200, 'c'));
  drive.cycle();
  EXPECT_EQ(drive.versions("art.psd").size(), 2u) << drive.log();
  EXPECT_TRUE(loop_log_has(drive.log(), "[local_watcher] save_conflict driveId=" + drive.drive_id +
                                            " fileName=art.psd opened_from=" + opened))
      << drive.log();
  EXPECT_FALSE(history::open_context_load(*drive.state).ok()) << "the context is removed";
  auto conflicts = activity_log_list(drive.root(), 50);
  ASSERT_TRUE(conflicts.ok());
  EXPECT_TRUE(std::any_of(conflicts.value().begin(), conflicts.value().end(),
                          [](const auto& item) { return item.kind == "history.save_conflict"; }));

  // The next turn takes the same save as an ordinary one.
  drive.cycle();
  EXPECT_EQ(drive.sizes("art.psd"), (std::vector<uint64_t>{1000, 1500, 1200})) << drive.log();
}

// The open-version context the captures read, changed by another writer in place
// between two captures (the same size, the same file): the second capture judges the
// save by the context as it is now. Read as it was, the save would be a conflict with
// a superseded version and get no version.
TEST(LocalWatcherCycle, AnotherWritersChangeOfTheOpenContextBetweenTwoCapturesIsSeen) {
  testing::LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("art.psd", std::string(1000, 'a'));
  drive.cycle();
  drive.write("art.psd", std::string(1500, 'b'));
  drive.cycle();
  const auto versions = drive.versions("art.psd");
  ASSERT_EQ(versions.size(), 2u) << drive.log();
  ASSERT_EQ(versions[0].id.size(), versions[1].id.size());
  const std::string& head = versions[0].id;  // newest first
  const std::string& superseded = versions[1].id;

  // Opened from the superseded version; the flag of the first write already cleared.
  ASSERT_TRUE(history::open_context_begin(*drive.state, drive.drive_id, "art.psd", superseded,
                                          (drive.folder / "art.psd").string())
                  .ok());
  ASSERT_TRUE(history::open_context_update_ids(*drive.state, drive.drive_id, "art.psd", superseded).ok());
  const std::filesystem::path record = drive.root() / "Metadata" / "OpenContext.json";
  ASSERT_TRUE(testing::wait_until_stamp_is_kept(record));
  drive.write("other.txt", "a capture that reads the context");
  drive.clock->advance(10s);
  drive.cycle();
  ASSERT_EQ(drive.versions("other.txt").size(), 1u) << drive.log();
  ASSERT_EQ(history::open_context_load(*drive.state)->opened_from_version_id, superseded);

  // Another writer points the record at the head, in place.
  {
    std::string bytes = testing::slurp(record);
    const size_t at = bytes.find(superseded);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, superseded.size(), head);
    std::fstream out(record, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  drive.clock->advance(10s);
  drive.write("art.psd", std::string(1200, 'c'));
  drive.cycle();
  EXPECT_EQ(drive.log().find("save_conflict"), std::string::npos) << drive.log();
  EXPECT_EQ(drive.sizes("art.psd"), (std::vector<uint64_t>{1000, 1500, 1200})) << drive.log();
}

}  // namespace
}  // namespace kelvo
