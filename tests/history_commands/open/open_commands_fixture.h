// A fixture for opening versions through the real dispatcher: a registered local drive
// folder whose files are captured as versions, a recording desktop opener, a recorder
// of the open's progress events, and a private temporary folder of the test's own
// (XDG_RUNTIME_DIR), so no copy of the user's session is touched.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_recorder.h"
#include "capture/record_local_version.h"
#include "core/app_handle.h"
#include "core/recording_desktop_opener.h"
#include "support/commands_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

// Keeps every "open-history-version-progress" percent.
class OpenProgressEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload_json) override {
    if (event != "open-history-version-progress") return;
    std::lock_guard lock(mutex_);
    percents_.push_back(nlohmann::json::parse(payload_json)["percent"].get<int>());
  }
  std::vector<int> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(percents_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<int> percents_;
};

class OpenCommandsTest : public CommandsTest {
 protected:
  OpenCommandsTest() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_dir_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_dir_.path().c_str(), 1);
    env_.state->services->clock = clock_;
    env_.state->services->record_activity = activity_recorder();
    env_.state->services->events = progress_;
    env_.state->services->provide<DesktopOpener>(opener_);
    drive_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                            {"localMountPath", folder_.path().string()}}}})["id"];
  }
  ~OpenCommandsTest() override {
    if (saved_runtime_dir_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_dir_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Writes `bytes` into the drive's file and records it as a version.
  std::string capture(const std::string& file, const std::string& bytes) {
    put(folder_.path() / file, bytes);
    clock_->set_wall_ms(clock_ms_ += 1000);
    capture::RecordVersionRequest request{drive_, file, "manual_backup", folder_.path() / file};
    auto recorded = capture::record_local_version(*env_.state, request);
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    return recorded.ok() ? recorded->item.id : "";
  }
  nlohmann::json open_args(const std::string& file, const std::string& version) {
    return {{"driveId", drive_}, {"fileName", file}, {"versionId", version}};
  }
  // Every name in the drive folder but its marker.
  std::vector<std::string> drive_names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) {
      const std::string name = e.path().filename().string();
      if (name != ".kelvo") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path private_dir() const { return runtime_dir_.path() / "kelvo"; }

  TempFolder runtime_dir_;
  std::optional<std::string> saved_runtime_dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int64_t clock_ms_ = 1'765'000'000'000;
  std::shared_ptr<OpenProgressEvents> progress_ = std::make_shared<OpenProgressEvents>();
  std::shared_ptr<RecordingDesktopOpener> opener_ = std::make_shared<RecordingDesktopOpener>();
  TempFolder folder_;
  std::string drive_;
};

}  // namespace kelvo::testing
