// The search over all local versions through kelvo-invoke, each call a process of its
// own, on versions recorded by real captures into the program's data folder and
// annotated through the program: found by note, tag, date word and file name, from the
// timeline archive the captures fill and, with the archive gone, by the scan.
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <chrono>

#include <gtest/gtest.h>
#include "base/clock.h"
#include "base/json.h"

#include "archive/timeline_archive_install.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "support/manual_clock.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Checks the search from end to end by mixing two ways into one data folder. Versions are captured
// inside the test process through `state_`, whose manual clock lets each have a chosen age, while
// edits and searches run as separate kelvo-invoke processes pointed at the same folder by their
// environment. SetUp therefore runs the program once, then opens the state on that folder, and
// registers the drive last. The test compares sets of version ids, first with the timeline archive
// present and then with its files removed.
class SearchInvokeTest : public ::testing::Test {
 protected:
  // Home, data and config folders all lie under the temporary folder, so a run neither reads nor
  // changes the real user's data.
  testing::ProcessRun search_invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  nlohmann::json search_invoked(const std::string& name, const nlohmann::json& args) {
    auto run = search_invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    // A failed run gives null instead of parsing its output, so the exit code is reported rather
    // than a parse exception.
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // Has to name the folder the program picks under the XDG_DATA_HOME given above; otherwise
  // captures and searches would work on different data.
  fs::path search_data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path search_drive_folder() const { return home_.path() / "Studio"; }

  // Records the working file `name` with `content`, saved (its modification time) and
  // recorded at the wall time `at_ms`.
  std::string capture_at(const std::string& name, const std::string& content, int64_t at_ms) {
    // The state holds this same clock object, so setting it here dates the capture that follows.
    clock_->set_wall_ms(at_ms);
    testing::put(search_drive_folder() / name, content);
    // File times use the file clock, whose epoch may differ from the system clock's, so the wall
    // time is converted first.
    fs::last_write_time(search_drive_folder() / name,
                        std::chrono::file_clock::from_sys(
                            std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(at_ms))));
    capture::RecordVersionRequest request;
    request.drive_id = "studio";
    request.file_name = name;
    request.reason = "manual_backup";
    request.source_path = search_drive_folder() / name;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item.id : "";
  }
  // Collecting ids in a set leaves row order out of the comparison, and a version listed twice
  // would go unnoticed.
  std::set<std::string> found(const std::string& query) {
    std::set<std::string> ids;
    for (const auto& row : search_invoked("search_all_local_versions", {{"query", query}})) ids.insert(row["versionId"]);
    return ids;
  }

  void SetUp() override {
    ASSERT_EQ(search_invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);
    state_ = make_app_state(search_data_root());
    // The clock is replaced before the first capture, so that no version is dated by real time.
    state_->services->clock = clock_;
    // Captures index their versions in the timeline archive, as in the program.
    archive::install_timeline_archive(*state_->services);
    ASSERT_TRUE(testing::register_only_drive(search_data_root(), testing::mounted_local_drive("studio", "Studio Shelf", search_drive_folder())));
  }

  testing::TempFolder home_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<AppState> state_;
};

TEST_F(SearchInvokeTest, FindsVersionsByNoteTagDateWordAndFileName) {
  // The ages are counted from the real time because the searching processes cannot see the manual
  // clock; a fixed date would drift out of "recent".
  const int64_t now = static_cast<int64_t>(now_ms());
  // 40 days are 3,456,000,000 ms, more than a 32-bit int holds, hence the LL. That puts this
  // version well outside the seven days of "recent".
  const std::string old = capture_at("poster.psd", "first art", now - 40LL * 86'400'000);
  const std::string a = capture_at("poster.psd", "second art", now - 60'000);
  const std::string b = capture_at("poster.psd", "third art", now - 30'000);
  const std::string c = capture_at("notes.txt", "words", now - 10'000);
  auto edited = search_invoked("history_update_version_meta", {{"driveId", "studio"},
                                                               {"fileName", "poster.psd"},
                                                               {"versionId", a},
                                                               {"note", "Warmer colours"},
                                                               {"tags", {"client", "final"}}});
  EXPECT_EQ(edited["note"], "Warmer colours");

  EXPECT_EQ(found("colours"), (std::set<std::string>{a}));
  // The memo filter matches only `a`, the one version given a note; the query names no word of
  // that note.
  EXPECT_EQ(found("#memo"), (std::set<std::string>{a}));
  EXPECT_EQ(found("#tag final"), (std::set<std::string>{a}));
  EXPECT_EQ(found("recent"), (std::set<std::string>{a, b, c})) << "the last seven days and today";
  EXPECT_EQ(found("poster.psd"), (std::set<std::string>{old, a, b}));
  // Both parts must hold: `a` and `b` are recent too, but the quoted file name leaves only `c`.
  EXPECT_EQ(found("\"notes.txt\" 최근"), (std::set<std::string>{c}));

  ASSERT_TRUE(fs::exists(search_data_root() / "Metadata/timeline_archive.db")) << "the answers above were the archive's";
  // Without the archive the scan of the history documents answers the same.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // The empty suffix is the database itself, the others SQLite's write-ahead log and
    // shared-memory files. All go, so no rows can come back from a leftover log; removing a file
    // that does not exist is no error.
    fs::remove(search_data_root() / ("Metadata/timeline_archive.db" + std::string(suffix)));
  }
  EXPECT_EQ(found("colours"), (std::set<std::string>{a}));
  EXPECT_EQ(found("#tag final"), (std::set<std::string>{a}));
  EXPECT_EQ(found("recent"), (std::set<std::string>{a, b, c}));
  EXPECT_EQ(found("\"notes.txt\" 최근"), (std::set<std::string>{c}));
  // The word comes from "Studio Shelf", the name registered in SetUp, and all four versions lie on
  // that drive, the 40-day-old one included.
  EXPECT_EQ(found("shelf"), (std::set<std::string>{old, a, b, c})) << "a word of the drive's name";

  // One byte over the bound of 8192. The process exits with 1 and prints just the error code and a
  // newline.
  auto refused = search_invoke("search_all_local_versions", {{"query", std::string(8193, 'x')}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "invalid_input\n");
}

}  // namespace
}  // namespace kelvo
