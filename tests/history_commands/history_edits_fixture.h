// A fixture for the version-edit commands: the real command table on a temporary data
// root with a manual clock (each capture ten seconds after the one before), the
// activity log's real recorder and the real timeline archive, one local drive whose folder holds the working files,
// and versions recorded by real captures.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "archive/timeline_archive_install.h"
#include "capture/record_local_version.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_lookups.h"
#include "history/versions/version_read_content.h"
#include "support/commands_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

inline constexpr const char* kEditsDrive = "drive-edits";

class HistoryEditsTest : public CommandsTest {
 protected:
  HistoryEditsTest() {
    Services& services = *env_.state->services;
    services.clock = clock_;
    services.record_activity = activity_recorder();
    archive::install_timeline_archive(services);
    std::filesystem::create_directories(drive_folder());
    Drive drive;
    drive.id = kEditsDrive;
    drive.name = "Studio";
    drive.type = "local";
    drive.status = "online";
    drive.local_mount_path = drive_folder().string();
    drive.mounted = true;
    register_drives({drive});
  }

  AppState& state() { return *env_.state; }
  std::filesystem::path drive_folder() const { return work_.path() / "drive"; }

  void register_drives(std::vector<Drive> drives) {
    DrivesFile file;
    file.drives = std::move(drives);
    ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, file).ok());
  }

  // Writes the working file and records it as a version (ten seconds after the last
  // one); the new version's id.
  std::string capture(const std::string& file_name, const std::string& content,
                      const std::string& reason = "manual_backup") {
    clock_->set_wall_ms(wall_ms_ += 10'000);
    put(drive_folder() / file_name, content);
    capture::RecordVersionRequest request;
    request.drive_id = kEditsDrive;
    request.file_name = file_name;
    request.reason = reason;
    request.source_path = drive_folder() / file_name;
    auto recorded = capture::record_local_version(state(), request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item.id : std::string();
  }

  history::LocalHistory history_of(const std::string& file_name) {
    auto doc = history::local_history_load(root_.path(), kEditsDrive, file_name);
    EXPECT_TRUE(doc.ok()) << (doc.ok() ? "" : doc.error().message);
    return doc.ok() ? *doc : history::LocalHistory{};
  }
  // A copy of the version `id` of `doc`, none when it has none.
  static std::optional<history::LocalHistoryVersion> version_in(const history::LocalHistory& doc,
                                                                const std::string& id) {
    for (const auto& v : doc.versions) {
      if (v.id == id) return v;
    }
    return std::nullopt;
  }
  // The stored bytes of a version ("" when it has none).
  std::string content_of(const std::string& file_name, const std::string& id) {
    auto doc = history_of(file_name);
    auto where = history::resolve_version_snapshot(root_.path(), doc, kEditsDrive, file_name, id);
    if (!where.ok()) return "";
    return history::version_read_content(state(), *where, std::nullopt, 1 << 20,
                                         history::load_history_storage_pools_config(root_.path()));
  }
  // Changes the stored document of `file_name` directly (a field no command sets).
  void edit_history(const std::string& file_name, const std::function<void(history::LocalHistory&)>& change) {
    auto doc = history_of(file_name);
    change(doc);
    ASSERT_TRUE(history::local_history_persist(state(), history::local_history_rel_path(kEditsDrive, file_name), doc,
                                               history::load_history_storage_pools_config(root_.path()))
                    .ok());
  }

  // The metas of the activity entries of `kind`, newest first.
  std::vector<nlohmann::json> activity_of(const std::string& kind) {
    std::vector<nlohmann::json> metas;
    auto items = activity_log_list(root_.path(), 600);
    if (!items.ok()) return metas;
    for (const auto& item : *items) {
      if (item.kind == kind) metas.push_back(item.meta);
    }
    return metas;
  }

  nlohmann::json args(nlohmann::json extra) {
    nlohmann::json all = {{"driveId", kEditsDrive}};
    all.update(extra);
    return all;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  int64_t wall_ms_ = 1'765'000'000'000;
  TempFolder work_;
};

// A cloud history client that records what it is asked and answers from a table.
class RecordingCloudEdits : public history::CloudVersionEdits {
 public:
  Status patch_version(const AppState&, std::string_view cloud_version_id,
                       const history::LocalHistoryVersion& version) override {
    patched.emplace_back(cloud_version_id, version);
    if (!patch_error.empty()) return failure(patch_error);
    return {};
  }
  Status delete_version(const AppState&, std::string_view cloud_version_id) override {
    deleted.emplace_back(cloud_version_id);
    auto it = delete_errors.find(std::string(cloud_version_id));
    if (it != delete_errors.end()) return failure(it->second);
    return {};
  }

  std::string patch_error;
  std::map<std::string, std::string> delete_errors;
  std::vector<std::pair<std::string, history::LocalHistoryVersion>> patched;
  std::vector<std::string> deleted;
};

}  // namespace kelvo::testing
