// The local watcher tests' world: a real application state on a temporary data root
// (with its folder layout), one registered, mounted local drive on a folder of its
// own, a scripted clock in the state's services, and a LocalWatcher over them.
// Files are written for real; their modification time is set to the clock's wall
// reading, as a write at that virtual moment would be.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_recorder.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "core/data_paths.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "support/scripted_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "watch/file_identity_relink.h"
#include "watch/local_watcher.h"
#include "watch/watcher_log.h"

namespace kelvo::testing {

class LoopDrive {
 public:
  // `data_root`: where the data root lies (a folder of its own when empty).
  explicit LoopDrive(int64_t wall_ms, watch::LocalWatcherOptions options = {}, std::filesystem::path data_root = {})
      : clock(std::make_shared<ScriptedClock>(wall_ms)) {
    root_ = data_root.empty() ? data_.path() : data_root;
    std::filesystem::create_directories(root_);
    state = make_app_state(root_);
    state->services->clock = clock;
    EXPECT_TRUE(ensure_data_layout(root_).ok());
    folder = drive_folder_.path() / "Work";
    std::filesystem::create_directories(folder);
    NewDrive nd;
    nd.name = "Work";
    nd.type = "local";
    nd.local_mount_path = folder.string();
    auto valid = validate_new_drive(nd);
    EXPECT_TRUE(valid.ok());
    auto created = create_drive_from_new(root_, valid.value());
    EXPECT_TRUE(created.ok());
    drive_id = created.value().id;
    EXPECT_TRUE(set_drive_mounted(root_, drive_id, true, std::nullopt).ok());
    // As the program's services have them: the activity log's recorder, and a capture
    // that relinks a renamed file's history.
    state->services->record_activity = activity_recorder();
    state->services->record_activities = activity_batch_recorder();
    watch::install_file_identity_relink(*state->services);
    // The shared disk's free space rises whenever another process frees some, and a
    // rise lets every backing-off file try again at once: on its own temporary folder
    // the loop's world holds it steady. A test that gives its own data root (a small
    // volume of its own) or its own probe keeps that.
    if (!options.free_space && data_root.empty()) {
      options.free_space = [](const std::filesystem::path&) -> std::optional<uint64_t> { return uint64_t{1} << 40; };
    }
    watcher = std::make_unique<watch::LocalWatcher>(state, std::move(options));
  }

  const std::filesystem::path& root() const { return root_; }

  // Another registered, mounted local drive on a folder of its own, watched by the same
  // watcher; its id. write_to() writes there.
  struct OtherDrive {
    std::string drive_id;
    std::filesystem::path folder;
  };
  OtherDrive add_drive(const std::string& name) {
    other_folders_.push_back(std::make_unique<TempFolder>());
    OtherDrive other{{}, other_folders_.back()->path() / name};
    std::filesystem::create_directories(other.folder);
    NewDrive nd;
    nd.name = name;
    nd.type = "local";
    nd.local_mount_path = other.folder.string();
    auto valid = validate_new_drive(nd);
    EXPECT_TRUE(valid.ok());
    auto created = create_drive_from_new(root_, valid.value());
    EXPECT_TRUE(created.ok());
    other.drive_id = created.value().id;
    EXPECT_TRUE(set_drive_mounted(root_, other.drive_id, true, std::nullopt).ok());
    return other;
  }
  void write_to(const OtherDrive& other, const std::string& rel, const std::string& bytes) const {
    put(other.folder / rel, bytes);
    EXPECT_TRUE(set_modified_to_wall(other.folder / rel, *clock));
  }
  std::vector<history::LocalHistoryVersion> versions_on(const OtherDrive& other, const std::string& file_name) const {
    auto doc = history::local_history_load(root_, other.drive_id, file_name);
    if (!doc.ok()) return {};
    return std::move(doc.value().versions);
  }

  // Writes `bytes` to the drive's `rel` and dates it at the clock's wall reading.
  void write(const std::string& rel, const std::string& bytes) const {
    put(folder / rel, bytes);
    EXPECT_TRUE(set_modified_to_wall(folder / rel, *clock));
  }

  // The 4 s pause, then one cycle.
  void cycle() const {
    clock->advance(watch::kLocalWatcherPause);
    watcher->run_cycle();
  }

  std::vector<history::LocalHistoryVersion> versions(const std::string& file_name) const {
    auto doc = history::local_history_load(root_, drive_id, file_name);
    if (!doc.ok()) return {};
    return std::move(doc.value().versions);
  }
  // The versions' sizes, oldest first.
  std::vector<uint64_t> sizes(const std::string& file_name) const {
    auto list = versions(file_name);
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
    std::vector<uint64_t> out;
    for (const auto& v : list) out.push_back(v.size_bytes);
    return out;
  }

  std::string log() const { return slurp(root_ / watch::kLocalWatcherLogRel); }
  std::string file_key(const std::string& rel) const { return drive_id + "::" + rel; }

 private:
  TempFolder data_;
  TempFolder drive_folder_;
  std::vector<std::unique_ptr<TempFolder>> other_folders_;
  std::filesystem::path root_;

 public:
  std::shared_ptr<ScriptedClock> clock;
  std::shared_ptr<AppState> state;
  std::filesystem::path folder;
  std::string drive_id;
  std::unique_ptr<watch::LocalWatcher> watcher;
};

// The order in which a watcher's turns recorded files, by file name (through
// LocalWatcherOptions::before_record_for_testing, so the turns' own batches record them).
class CaptureOrder {
 public:
  // Notes the request's file name, then runs `also` (where a test lets time pass).
  std::function<void(const capture::RecordVersionRequest&)> observer(std::function<void()> also = {}) {
    return [this, also = std::move(also)](const capture::RecordVersionRequest& request) {
      {
        std::lock_guard hold(mutex_);
        names_.push_back(request.file_name.value_or(""));
      }
      if (also) also();
    };
  }
  std::vector<std::string> names() const {
    std::lock_guard hold(mutex_);
    return names_;
  }
  // Where `name` came in the order, or the number of captures when it never came.
  size_t position(const std::string& name) const {
    std::lock_guard hold(mutex_);
    return static_cast<size_t>(std::find(names_.begin(), names_.end(), name) - names_.begin());
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Now in Unix ms, whole seconds (so ages in whole seconds are exact).
inline int64_t loop_wall_start_ms() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() * 1000;
}

}  // namespace kelvo::testing
