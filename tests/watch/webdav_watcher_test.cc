// The WebDAV watcher against a real Apache mod_dav server on loopback, with a scripted
// clock between its passes: the first pass records the files that have no history yet
// (newest first, bounded bytes a pass, resumed after a restart); a change of the
// same size is a change; a change the gate's interval holds back comes at a later
// pass; a burst of changes is taken 50 a pass; a delta pointer is never recorded as
// the file's content.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "capture/delta_capture.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "settings/app_preferences.h"
#include "support/commands_fixture.h"
#include "support/scripted_clock.h"
#include "support/test_files.h"
#include "watch/loop_drive.h"
#include "watch/webdav_delta_pointer.h"
#include "watch/webdav_watch_rules.h"
#include "watch/watcher_pause.h"
#include "watch/webdav_watcher.h"
#include "watch/webdav_watcher_etags.h"
#include "watch/webdav_watcher_thread.h"
#include "watch/webdav_watcher_log.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::ApacheServer;
using kelvo::testing::ScriptedClock;

// A pointer document as the drive's delta store writes it in place of a file.
std::string pointer_document(const std::string& name) {
  return "{\n  \"schema\": 1,\n  \"kind\": \"ZOLTDRIVE_DELTA_POINTER\",\n  \"fileId\": "
         "\"6f1c0b8e-1d2a-4c3b-9e8f-0a1b2c3d4e5f\",\n  \"manifestId\": \"" +
         std::string(64, 'a') + "\",\n  \"size\": 11,\n  \"mtime\": 1765000000,\n  \"originalNameHint\": \"" + name +
         "\"\n}";
}

// The rebuild of a pointer, standing in for the drive's delta reader: writes `content`.
class FixedRebuild final : public watch::WebdavDeltaRebuild {
 public:
  explicit FixedRebuild(std::string content) : content_(std::move(content)) {}
  IoStatus rebuild(const Drive&, const webdav::WebdavCredentials&, std::string_view remote_path,
                   std::string_view pointer, int out_fd) const override {
    last_path = std::string(remote_path);
    last_pointer = std::string(pointer);
    if (::write(out_fd, content_.data(), content_.size()) != static_cast<ssize_t>(content_.size())) {
      return failure(IoError::from_errno(errno));
    }
    return {};
  }
  mutable std::string last_path;
  mutable std::string last_pointer;

 private:
  std::string content_;
};

class WebdavWatcherTest : public testing::CommandsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    ASSERT_TRUE(ensure_data_layout(root_.path()).ok());
    env_.state->services->clock = clock_;
    env_.state->services->record_activity = activity_recorder();
    // Each test has a folder of its own on the server.
    folder_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Puts `bytes` at `rel` in the test's folder, dated `age_s` seconds before now (so
  // that two writes within a second still differ in time, as the server's ETag sees it).
  void put(const std::string& rel, const std::string& bytes, int age_s = 0) {
    server_->put_remote_file(fs::path(folder_) / rel, bytes);
    const fs::path file = server_->dav_folder() / folder_ / rel;
    const auto now = std::chrono::system_clock::now() - std::chrono::seconds(age_s);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  // Adds and mounts the drive on the test's folder (the mount lists it into the item store).
  void add_drive() {
    drive_id_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "webdav"},
                                               {"serverUrl", server_->dav_url()}, {"username", ApacheServer::kUser},
                                               {"password", ApacheServer::kPassword}, {"mountPoint", folder_}}}})["id"];
    ASSERT_FALSE(drive_id_.empty());
    ok("mount_drive", {{"id", drive_id_}});
  }
  // The 30 s wait, then one pass.
  void pass() {
    clock_->advance(watch::kWebdavWatcherPause);
    watcher_.run_pass();
  }
  std::vector<history::LocalHistoryVersion> versions(const std::string& name) const {
    auto doc = history::local_history_load(root_.path(), drive_id_, name);
    return doc.ok() ? doc->versions : history::LocalHistoryVersions{};
  }
  std::string log() const { return testing::slurp(root_.path() / watch::kWebdavWatcherLogRel); }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<ScriptedClock> clock_ = std::make_shared<ScriptedClock>(testing::loop_wall_start_ms());
  watch::WebdavWatcher watcher_{env_.state};
  std::string folder_;
  std::string drive_id_;
};

// True when one of `versions` holds `content`.
bool holds(const std::vector<history::LocalHistoryVersion>& versions, const std::string& content) {
  for (const auto& v : versions)
    if (v.content_hash == capture::content_hash_hex(content)) return true;
  return false;
}

TEST_F(WebdavWatcherTest, TheFirstPassRecordsTheDrivesFilesAndAChangeOfTheSameSizeIsCaptured) {
  put("poster.psd", "layer-one", 20);
  put("notes.txt", "unchanged", 20);
  add_drive();

  pass();  // the state the files had when protection began
  ASSERT_EQ(versions("poster.psd").size(), 1u) << log();
  EXPECT_EQ(versions("poster.psd")[0].reason, "auto_saved");
  EXPECT_TRUE(holds(versions("poster.psd"), "layer-one"));
  EXPECT_TRUE(holds(versions("notes.txt"), "unchanged"));
  EXPECT_TRUE(watcher_.remembered_etag(drive_id_ + "::poster.psd").has_value());
  pass();  // nothing changed
  EXPECT_EQ(versions("poster.psd").size(), 1u) << log();

  put("poster.psd", "layer-two", 10);  // the same size, another content
  pass();
  const auto recorded = versions("poster.psd");
  ASSERT_EQ(recorded.size(), 2u) << log();
  EXPECT_TRUE(holds(recorded, "layer-two"));
  EXPECT_EQ(versions("notes.txt").size(), 1u);
  EXPECT_NE(log().find("history_ok driveId=" + drive_id_ + " fileName=poster.psd"), std::string::npos) << log();
  EXPECT_EQ(watcher_.versions_recorded(), 3u);

  pass();  // captured once
  EXPECT_EQ(versions("poster.psd").size(), 2u);
  auto entries = activity_log_load(root_.path());
  ASSERT_TRUE(entries.ok());
  bool noted = false;
  for (const auto& entry : entries->items) {
    if (entry.kind == "history.auto_saved" && entry.meta.is_object() && entry.meta.value("note", "") == "webdav_watcher") {
      noted = entry.meta.value("fileName", "") == "poster.psd";
    }
  }
  EXPECT_TRUE(noted);
}

TEST_F(WebdavWatcherTest, AChangeMadeWhileTheProgramWasClosedIsCapturedAtTheFirstPassAfterTheStart) {
  put("poster.psd", "layer-one", 20);
  add_drive();
  pass();  // the first version and the baseline, kept on disk
  ASSERT_TRUE(fs::exists(root_.path() / watch::kWebdavWatcherEtagsRel));

  put("poster.psd", "layer-two", 10);  // changed on the server while no watcher ran
  {
    watch::WebdavWatcher started_again{env_.state};
    clock_->advance(watch::kWebdavWatcherPause);
    started_again.run_pass();
  }
  const auto recorded = versions("poster.psd");
  ASSERT_EQ(recorded.size(), 2u) << log();
  EXPECT_TRUE(holds(recorded, "layer-two"));

  // A memory that does not read is set aside, never taken for changes: baselines again
  // (the file has a history, so it is not recorded as first seen).
  put("poster.psd", "layer-333", 5);
  testing::put(root_.path() / watch::kWebdavWatcherEtagsRel, "{\"broken\": ");
  watch::WebdavWatcher after_damage{env_.state};
  clock_->advance(watch::kWebdavWatcherPause);
  after_damage.run_pass();
  EXPECT_EQ(versions("poster.psd").size(), 2u) << log();
  EXPECT_EQ(testing::set_aside_contents(root_.path() / watch::kWebdavWatcherEtagsRel),
            std::vector<std::string>{"{\"broken\": "});
  clock_->advance(watch::kWebdavWatcherPause);
  put("poster.psd", "layer-444", 1);
  after_damage.run_pass();
  EXPECT_EQ(versions("poster.psd").size(), 3u) << log();
}

TEST_F(WebdavWatcherTest, AChangeTheIntervalHoldsBackIsCapturedAtALaterPass) {
  ASSERT_TRUE(app_preferences_update(root_.path(), [](AppPreferences& prefs) {
                prefs.adaptive_snapshot.min_interval_ms_webdav = 45'000;
                return true;
              }).ok());
  put("cover.psd", "first draft", 30);
  add_drive();
  pass();  // recorded as first seen
  ASSERT_EQ(versions("cover.psd").size(), 1u) << log();
  const std::optional<std::string> captured_etag = watcher_.remembered_etag(drive_id_ + "::cover.psd");

  put("cover.psd", "third pass!", 10);
  pass();  // 30 s after the version: held back, the old ETag kept
  EXPECT_EQ(versions("cover.psd").size(), 1u);
  EXPECT_NE(log().find("gate_skip driveId=" + drive_id_ + " file=cover.psd reason=gate_min_interval"),
            std::string::npos)
      << log();
  EXPECT_EQ(watcher_.remembered_etag(drive_id_ + "::cover.psd"), captured_etag);

  pass();  // 60 s after it: taken
  const auto recorded = versions("cover.psd");
  ASSERT_EQ(recorded.size(), 2u) << log();
  EXPECT_TRUE(recorded[0].content_hash == capture::content_hash_hex("third pass!") ||
              recorded[1].content_hash == capture::content_hash_hex("third pass!"));
}

TEST_F(WebdavWatcherTest, SixtyChangesAreTakenFiftyAPass) {
  for (int i = 0; i < 60; ++i) put("batch/page_" + std::to_string(100 + i) + ".txt", "v1-" + std::to_string(i), 30);
  add_drive();
  auto captured = [&] {
    size_t n = 0;
    for (int i = 0; i < 60; ++i) n += versions("batch/page_" + std::to_string(100 + i) + ".txt").size();
    return n;
  };
  pass();  // the first versions: first-seen files do not count against the fifty
  EXPECT_EQ(captured(), 60u) << log();
  for (int i = 0; i < 60; ++i) put("batch/page_" + std::to_string(100 + i) + ".txt", "v2-" + std::to_string(i), 10);
  pass();
  EXPECT_EQ(captured(), 110u) << log();
  pass();
  EXPECT_EQ(captured(), 120u) << log();
  pass();
  EXPECT_EQ(captured(), 120u);
}

TEST_F(WebdavWatcherTest, ADeltaPointerIsNeverRecordedAsContent) {
  put("shared/master.psd", "plain bytes", 30);
  put("shared/linked.psd", "plain bytes", 30);
  add_drive();
  pass();

  // Without the delta reader the pointer is skipped, once per change, with a line.
  put("shared/master.psd", pointer_document("master.psd"), 20);
  pass();
  EXPECT_EQ(versions("shared/master.psd").size(), 1u);  // the plain first version only
  EXPECT_NE(log().find("delta_pointer_skip driveId=" + drive_id_ + " file=shared/master.psd reason=no_delta_reader"),
            std::string::npos)
      << log();

  // With it, the file the pointer stands for is recorded, never the pointer.
  auto rebuild = std::make_shared<FixedRebuild>("rebuilt art");
  env_.state->services->provide<watch::WebdavDeltaRebuild>(rebuild);
  put("shared/linked.psd", pointer_document("linked.psd"), 10);
  pass();
  const auto recorded = versions("shared/linked.psd");
  ASSERT_EQ(recorded.size(), 2u) << log();
  EXPECT_TRUE(holds(recorded, "rebuilt art"));
  EXPECT_EQ(rebuild->last_path, "shared/linked.psd");
  EXPECT_NE(rebuild->last_pointer.find("ZOLTDRIVE_DELTA_POINTER"), std::string::npos);
  EXPECT_EQ(versions("shared/master.psd").size(), 1u);
}

// Files seen for the first time are recorded newest first within the pass's bytes; the
// rest comes at later passes, also after a restart; a file over the cap is only said.
TEST_F(WebdavWatcherTest, FirstSeenFilesAreRecordedNewestFirstWithinTheBytesOfAPass) {
  put("old.txt", std::string(30, 'o'), 300);
  put("mid.txt", std::string(30, 'm'), 200);
  put("new.txt", std::string(30, 'n'), 100);
  put("huge.bin", "", 50);
  ::truncate((server_->dav_folder() / folder_ / "huge.bin").c_str(),
             static_cast<off_t>(watch::kWebdavWatcherGetMax + 1));  // sparse: nothing is read
  add_drive();
  watch::WebdavWatcherOptions options;
  options.first_seen_bytes_per_pass = 50;
  {
    watch::WebdavWatcher bounded{env_.state, options};
    clock_->advance(watch::kWebdavWatcherPause);
    bounded.run_pass();
  }
  EXPECT_EQ(versions("new.txt").size(), 1u) << log();
  EXPECT_TRUE(versions("mid.txt").empty());
  EXPECT_TRUE(versions("old.txt").empty());
  EXPECT_TRUE(versions("huge.bin").empty());
  EXPECT_NE(log().find("first_seen_too_large driveId=" + drive_id_ + " file=huge.bin bytes=536870913"),
            std::string::npos)
      << log();

  watch::WebdavWatcher restarted{env_.state, options};
  clock_->advance(watch::kWebdavWatcherPause);
  restarted.run_pass();
  EXPECT_EQ(versions("mid.txt").size(), 1u) << log();
  EXPECT_TRUE(versions("old.txt").empty());
  clock_->advance(watch::kWebdavWatcherPause);
  restarted.run_pass();
  EXPECT_TRUE(holds(versions("old.txt"), std::string(30, 'o'))) << log();
  EXPECT_EQ(versions("new.txt").size(), 1u);
  EXPECT_TRUE(versions("huge.bin").empty());
}

TEST(WebdavWatcherThread, StoppedDuringItsWaitItEndsPromptlyWithoutAPass) {
  testing::LoopDrive world(testing::loop_wall_start_ms());
  world.state->services->clock = system_clock_service();
  watch::install_watcher_pause(*world.state->services);
  watch::WebdavWatcherThread thread(world.state);
  const auto stopping = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
  EXPECT_EQ(thread.passes_done(), 0u);  // the first pass waits 30 s
}

TEST(WebdavWatchRules, IgnoredPathsAndWeakEtags) {
  struct Case {
    const char* path;
    std::optional<std::string> watched;
  };
  const Case cases[] = {
      {"/Projects/a.psd", "Projects/a.psd"},
      {"///", std::nullopt},
      {"Fonts/Brand.OTF", std::nullopt},
      {"x/AdobeFnt11.lst", std::nullopt},
      {"a/.DS_Store", std::nullopt},
      {"a/.ds_store", "a/.ds_store"},
      {"Job/Document Fonts/x.txt", std::nullopt},
      {"document fonts/readme", std::nullopt},
      {"_delta/objects/ab/abcdef", std::nullopt},
      {"~$lock.docx", "~$lock.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(watch::webdav_watcher_ignore(c.path), c.watched) << c.path;
  EXPECT_TRUE(watch::webdav_etags_same("W/\"5-61a\"", "\"5-61a\""));
  EXPECT_FALSE(watch::webdav_etags_same("\"5-61a\"", "\"5-61b\""));
  EXPECT_EQ(watch::webdav_watcher_file_name("a\\b/c.psd"), "a/b/c.psd");
}

}  // namespace
}  // namespace kelvo
