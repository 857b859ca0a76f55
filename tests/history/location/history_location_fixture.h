// A command fixture for the history location: the real dispatcher on a temporary data
// root, with the events recorded, a clock whose sleeps only count, and volume sizes
// set by the test. It resets the process-wide history root before and after.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/location/history_folder_config.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"

namespace kelvo::testing {

// Events are kept as name and payload pairs in the order they were emitted. One mutex guards both
// sides, and the query returns copies, so a result stays unchanged while other threads go on
// emitting.
class RecordedLocationEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  std::vector<std::pair<std::string, std::string>> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : events_) {
      if (e.first == name) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Time starts at the real steady clock and then moves only by the requested sleeps: waits of 300
// and 600 ms advance it by 900 ms and are listed as 300, 600, with no real delay.
class CountingSleepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return start_ + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds d) const override {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    sleeps_.push_back(d.count());
  }
  std::vector<long long> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  // Mutable because sleep_for is const in the overridden interface yet has to record the wait.
  mutable std::chrono::milliseconds elapsed_{0};
  mutable std::vector<long long> sleeps_;
};

class HistoryLocationTest : public CommandsTest {
 protected:
  HistoryLocationTest() {
    // The relocated root is shared by the whole process, so a value left by an earlier test has to
    // go before the refresh below works out the location.
    set_relocated_history_root(std::nullopt);
    auto& services = *env_.state->services;
    services.events = events_;
    services.clock = clock_;
    // Looks the folder up by its exact path and reads this fixture's members, so it may run only
    // while the fixture lives. A folder never given to set_volume has no size at all, which
    // differs from a size of zero.
    services.volume_space = [this](const std::filesystem::path& p) -> std::optional<VolumeSpace> {
      std::lock_guard lock(volume_mutex_);
      auto it = volume_sizes_.find(p);
      if (it == volume_sizes_.end()) return std::nullopt;
      return it->second;
    };
    history::history_folder_refresh(root_.path(), services);  // NotConfigured
  }
  ~HistoryLocationTest() override {
    set_relocated_history_root(std::nullopt);
    // A fresh empty folder holds no saved setting, so this last refresh does not carry the test's
    // location into the next test.
    TempFolder empty;
    history::history_folder_refresh(empty.path(), Services{});
  }

  const std::filesystem::path& data_root() const { return root_.path(); }
  const Services& services() const { return *env_.state->services; }

  // Writes the saved location setting as given (no validation).
  void save_location(std::optional<std::string> kind, std::string path) {
    // A failed assertion here returns from this helper only; the calling test runs on.
    ASSERT_TRUE(history::save_history_folder_config(data_root(), {std::move(kind), std::move(path), std::nullopt}).ok());
  }
  // Registers one cloud-history WebDAV drive with the given system mount path.
  void register_cloud_drive(std::optional<std::string> system_mount_path) {
    Drive drive;
    drive.id = "drive_webdav_cloud";
    drive.name = "Team cloud";
    drive.type = "webdav";
    drive.status = "online";
    drive.server_url = "https://dav.example.test/";
    drive.webdav_usage = "cloud_history";
    drive.system_mount_path = std::move(system_mount_path);
    ASSERT_TRUE(drives_json_write(data_root(), kDrivesFileRel, DrivesFile{1, {drive}}).ok());
  }
  // Path comparison counts a trailing separator, so "/a/b" and "/a/b/" are separate entries.
  void set_volume(const std::filesystem::path& folder, uint64_t available, uint64_t total) {
    std::lock_guard lock(volume_mutex_);
    volume_sizes_[folder] = VolumeSpace{available, total};
  }

  // Shared ownership lets the services and the test hold the same object, so the test can inspect
  // what the commands did.
  std::shared_ptr<RecordedLocationEvents> events_ = std::make_shared<RecordedLocationEvents>();
  std::shared_ptr<CountingSleepClock> clock_ = std::make_shared<CountingSleepClock>();
  std::mutex volume_mutex_;
  std::map<std::filesystem::path, VolumeSpace> volume_sizes_;
};

}  // namespace kelvo::testing
