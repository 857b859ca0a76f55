// The AutoRecover watcher on real folders and files: a copy still being written waits
// until its time and size hold from one pass to the next, then becomes one version; a
// copy is tied to the opened document or, by name, to a recent file; links and
// sub-folders are never looked at; switching the capture on wakes the one watcher.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture/delta_capture.h"
#include "capture/record_local_version.h"
#include "history/opened_copies/open_context.h"
#include "settings/app_preferences.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "watch/autorecover_capture.h"
#include "watch/autorecover_watcher.h"
#include "watch/loop_drive.h"
#include "watch/watcher_pause.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// KELVO_ADOBE_AUTORECOVER_DIRS set to one folder for the test's length.
class ExtraAutoRecoverDirs {
 public:
  explicit ExtraAutoRecoverDirs(const fs::path& folder) { ::setenv("KELVO_ADOBE_AUTORECOVER_DIRS", folder.c_str(), 1); }
  ~ExtraAutoRecoverDirs() { ::unsetenv("KELVO_ADOBE_AUTORECOVER_DIRS"); }
};

// A drive whose files have histories (recorded oldest first, so the last is the most
// recent), and an AutoRecover folder watched through the environment.
class AutoRecoverWorld {
 public:
  AutoRecoverWorld() : drive(testing::loop_wall_start_ms()), env(copies.path()) {}

  void track(const std::string& name) {
    capture::RecordVersionRequest request;
    request.drive_id = drive.drive_id;
    request.file_name = name;
    request.reason = "saved";
    request.content = "document " + name;
    ASSERT_TRUE(capture::record_local_version(*drive.state, request).ok());
    drive.clock->advance(1s);
  }
  // Writes a copy into the AutoRecover folder, dated at the clock's wall reading.
  void copy(const std::string& name, const std::string& bytes) {
    testing::put(copies.path() / name, bytes);
    ASSERT_TRUE(testing::set_modified_to_wall(copies.path() / name, *drive.clock));
  }
  void pass() {
    drive.clock->advance(watch::kAutoRecoverWatcherPause);
    watcher.run_pass();
  }
  std::vector<history::LocalHistoryVersion> with_reason(const std::string& file, const std::string& reason) const {
    std::vector<history::LocalHistoryVersion> out;
    for (auto& v : drive.versions(file)) {
      if (v.reason == reason) out.push_back(v);
    }
    return out;
  }

  testing::LoopDrive drive;
  testing::TempFolder copies;
  ExtraAutoRecoverDirs env;
  watch::AutoRecoverWatcher watcher{drive.state};
};

TEST(AutoRecoverWatcher, AHalfWrittenCopyWaitsUntilItHoldsThenBecomesOneVersion) {
  AutoRecoverWorld w;
  w.track("Poster.psd");
  w.copy("Poster copy.psd", "half");
  w.pass();  // first look
  EXPECT_TRUE(w.with_reason("Poster.psd", "adobe_autorecover_orphan").empty());
  w.copy("Poster copy.psd", "half and the rest");  // still being written
  w.pass();
  EXPECT_TRUE(w.with_reason("Poster.psd", "adobe_autorecover_orphan").empty());
  w.pass();  // held from one pass to the next
  auto taken = w.with_reason("Poster.psd", "adobe_autorecover_orphan");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].content_hash, capture::content_hash_hex("half and the rest"));
  w.pass();
  w.pass();
  EXPECT_EQ(w.with_reason("Poster.psd", "adobe_autorecover_orphan").size(), 1u);
  // A later change is captured once more, after it holds.
  w.copy("Poster copy.psd", "another round of work");
  w.pass();
  w.pass();
  EXPECT_EQ(w.with_reason("Poster.psd", "adobe_autorecover_orphan").size(), 2u);
}

TEST(AutoRecoverWatcher, LinksSubFoldersAndOtherTypesAreNeverLookedAt) {
  AutoRecoverWorld w;
  w.track("Poster.psd");
  testing::TempFolder elsewhere;
  testing::put(elsewhere.path() / "poster real.psd", "outside bytes");
  fs::create_symlink(elsewhere.path() / "poster real.psd", w.copies.path() / "Poster link.psd");
  fs::create_directories(w.copies.path() / "Older");
  w.copy("Older/Poster old.psd", "in a sub-folder");
  w.copy("Poster.tif", "not a document");
  w.copy("Poster.psdt", "a template");
  w.pass();
  w.pass();
  w.pass();
  EXPECT_TRUE(w.with_reason("Poster.psd", "adobe_autorecover_orphan").empty());
  EXPECT_EQ(w.watcher.captures_recorded(), 0u);
}

TEST(AutoRecoverWatcher, SwitchedOffItCapturesNothingAndOnItCatchesUp) {
  AutoRecoverWorld w;
  w.track("Poster.psd");
  ASSERT_TRUE(app_preferences_update(w.drive.root(), [](AppPreferences& p) {
                p.autorecover.enabled = false;
                return true;
              }).ok());
  w.copy("Poster copy.psd", "made while off");
  w.pass();
  w.pass();
  EXPECT_TRUE(w.with_reason("Poster.psd", "adobe_autorecover_orphan").empty());
  ASSERT_TRUE(app_preferences_update(w.drive.root(), [](AppPreferences& p) {
                p.autorecover.enabled = true;
                return true;
              }).ok());
  w.pass();
  w.pass();
  EXPECT_EQ(w.with_reason("Poster.psd", "adobe_autorecover_orphan").size(), 1u);
}

TEST(AutoRecoverTarget, ByTheOpenedDocumentOrByARecentFilesName) {
  struct Case {
    const char* copy;
    std::optional<std::chrono::milliseconds> context_age;  // the context of Poster.psd
    std::optional<std::string> file;
    std::string reason;
  };
  const Case cases[] = {
      {"poster copy 2.psb", 10min, "Poster.psd", "adobe_autorecover"},
      {"POST.psd", 10min, "Poster.psd", "adobe_autorecover"},  // a prefix of the document's stem
      {"Poster-recovered.psd", 28'800'000ms, "Poster.psd", "adobe_autorecover"},
      {"Poster-recovered.psd", 28'800'001ms, "Poster.psd", "adobe_autorecover_orphan"},
      {"logo.psd", std::nullopt, "Brand/Logo Final.psd", "adobe_autorecover_orphan"},
      {"banner wide.psd", 10min, "banner.psd", "adobe_autorecover_orphan"},
      {"unrelated.psd", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    AutoRecoverWorld w;
    w.track("banner.psd");
    w.track("Brand/Logo Final.psd");
    w.track("Poster.psd");
    if (c.context_age) {
      ASSERT_TRUE(history::open_context_begin(*w.drive.state, w.drive.drive_id, "Poster.psd", "", "").ok());
      w.drive.clock->advance(*c.context_age);
    }
    const auto target = watch::adobe_autorecover_target(*w.drive.state, c.copy);
    if (!c.file) {
      EXPECT_FALSE(target.has_value()) << c.copy;
      continue;
    }
    ASSERT_TRUE(target.has_value()) << c.copy;
    EXPECT_EQ(target->drive_id, w.drive.drive_id) << c.copy;
    EXPECT_EQ(target->file_name, *c.file) << c.copy;
    EXPECT_EQ(target->reason, c.reason) << c.copy;
  }
}

TEST(AutoRecoverTarget, StemsAndTypes) {
  EXPECT_EQ(watch::lowercase_file_stem("/a/Poster Copy.PSD"), "poster copy");
  EXPECT_EQ(watch::lowercase_file_stem(".hidden"), ".hidden");
  EXPECT_EQ(watch::lowercase_file_stem("README"), "readme");
  EXPECT_EQ(watch::lowercase_file_stem("/a/"), std::nullopt);
  EXPECT_EQ(watch::lowercase_file_stem("bad\xff.psd"), std::nullopt);
  EXPECT_TRUE(watch::is_autorecover_document_name("x.PSD"));
  EXPECT_TRUE(watch::is_autorecover_document_name("x.Psb"));
  EXPECT_FALSE(watch::is_autorecover_document_name("x.psdt"));
  EXPECT_FALSE(watch::is_autorecover_document_name("psd"));
  EXPECT_FALSE(watch::is_autorecover_document_name(".psd"));
  EXPECT_FALSE(watch::autorecover_stems_match("", "poster"));
}

// The one watcher's thread, woken by the command that switches the capture on.
class AutoRecoverWakeTest : public testing::CommandsTest {};

TEST_F(AutoRecoverWakeTest, SwitchingTheCaptureOnWakesTheWatcher) {
  watch::install_watcher_pause(*env_.state->services);
  watch::AutoRecoverWatcherThread thread(env_.state);
  const auto until = [&](uint64_t passes, std::chrono::seconds limit) { return thread.wait_for_passes(passes, limit); };
  ASSERT_TRUE(until(1, 30s));  // the first pass comes at once
  const auto woken = std::chrono::steady_clock::now();
  EXPECT_TRUE(ok("set_adobe_autorecover_enabled", {{"enabled", true}}).is_null());
  ASSERT_TRUE(until(2, 30s));
  // Well before the 5 s wait would have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - woken, 2500ms);
  const auto stopping = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

}  // namespace
}  // namespace kelvo
