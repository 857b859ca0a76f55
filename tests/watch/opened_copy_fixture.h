// A real application state on a temporary data root for the opened-copy tests: one
// local drive folder with a tracked file that has a recorded version, a folder outside
// every drive for materialised copies, a scripted clock (the settle wait takes virtual
// time), the real activity log, an installed pending save-conflict slot and a window
// that records the events it gets.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "capture/record_local_version.h"
#include "drives/drive_records.h"
#include "history/documents/document_load.h"
#include "history/opened_copies/open_context.h"
#include "support/commands_fixture.h"
#include "support/scripted_clock.h"
#include "support/temp_folder.h"
#include "watch/save_conflicts.h"
#include "watch/watcher_log.h"

namespace kelvo::testing {

// The window: every event it was sent, in order.
class OpenedCopyEventWindow final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  // The payloads of the events named `name`.
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) {
      if (event == name) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class OpenedCopyTest : public CommandsTest {
 protected:
  static constexpr const char* kDrive = "drive-local";
  static constexpr const char* kFile = "art/notes.txt";

  OpenedCopyTest() {
    // The branch-head cache is one per process and ages by the monotonic clock, which
    // every scripted clock starts at the same reading: each test begins a day after the
    // previous one, so that no head cached by an earlier test is still fresh.
    static int tests_before = 0;
    clock_->advance(std::chrono::hours(24) * ++tests_before);
    Services& services = *state().services;
    services.clock = clock_;
    services.record_activity = activity_recorder();
    services.events = window_;
    watch::install_pending_save_conflict_slot(services);
    std::filesystem::create_directories(root_.path() / "Logs");
    std::filesystem::create_directories(drive_folder() / "art");
    std::filesystem::create_directories(outside());
    register_drives({local_drive(kDrive, "local", drive_folder().string())});
  }

  AppState& state() { return *env_.state; }
  std::filesystem::path drive_folder() const { return work_.path() / "drive"; }
  std::filesystem::path outside() const { return work_.path() / "outside"; }
  std::filesystem::path live_file() const { return drive_folder() / kFile; }
  std::filesystem::path copy_path() const { return outside() / "KELVON_notes.txt"; }

  static Drive local_drive(std::string id, std::string type, std::string folder) {
    Drive drive;
    drive.id = std::move(id);
    drive.name = drive.id;
    drive.type = std::move(type);
    drive.status = "online";
    drive.local_mount_path = std::move(folder);
    drive.mounted = true;
    return drive;
  }
  void register_drives(std::vector<Drive> drives) {
    DrivesFile file;
    file.drives = std::move(drives);
    ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, file).ok());
  }

  // Writes `text` to `file` one watcher cycle (4 s pause, 1 s settle) later, its
  // modification time that virtual moment.
  void save(const std::filesystem::path& file, const std::string& text) {
    clock_->advance(std::chrono::seconds(5));
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
    ASSERT_TRUE(set_modified_to_wall(file, *clock_)) << file;
  }

  // Records a version of the tracked file with `text` (the live file saved) and
  // returns its id.
  std::string record_live_version(const std::string& text) {
    save(live_file(), text);
    capture::RecordVersionRequest request;
    request.drive_id = kDrive;
    request.file_name = kFile;
    request.reason = "saved";
    request.content = text;
    auto recorded = capture::record_local_version(state(), request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item.id : std::string();
  }

  // Materialises `version_id` as the isolated copy and opens it, as the open operation
  // does.
  void open_copy(const std::string& version_id, const std::string& text,
                 std::optional<std::string_view> stable_id = std::nullopt) {
    save(copy_path(), text);
    ASSERT_TRUE(history::open_context_begin(state(), kDrive, kFile, version_id, copy_path().string(), stable_id).ok());
  }

  history::LocalHistory history_doc() const {
    auto doc = history::local_history_load(root_.path(), kDrive, kFile);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : history::LocalHistory{};
  }
  // The version with the latest timestamp.
  history::LocalHistoryVersion newest_version() const {
    const auto doc = history_doc();
    history::LocalHistoryVersion newest;
    for (const auto& v : doc.versions) {
      if (newest.id.empty() || v.timestamp_ms >= newest.timestamp_ms) newest = v;
    }
    return newest;
  }
  std::vector<ActivityItem> activity(std::string_view kind) const {
    std::vector<ActivityItem> out;
    auto log = activity_log_load(root_.path());
    if (!log.ok()) return out;
    for (const auto& item : log->items) {
      if (item.kind == kind) out.push_back(item);
    }
    return out;
  }
  std::string watcher_log() const {
    std::ifstream in(root_.path() / watch::kLocalWatcherLogRel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool context_exists() const { return std::filesystem::exists(root_.path() / "Metadata" / "OpenContext.json"); }
  history::OpenContext context() {
    auto loaded = history::open_context_load(state());
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : history::OpenContext{};
  }

  TempFolder work_;
  std::shared_ptr<ScriptedClock> clock_ =
      std::make_shared<ScriptedClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  std::shared_ptr<OpenedCopyEventWindow> window_ = std::make_shared<OpenedCopyEventWindow>();
};

}  // namespace kelvo::testing
