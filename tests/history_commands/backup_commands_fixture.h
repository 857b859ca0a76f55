// Command tests of the checkpoints and the full backup: a data root whose drives.json
// is written as each test needs it, working files in a folder of their own, versions
// recorded by real captures, and the activity log recorded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "activity/activity_recorder.h"
#include "base/json.h"
#include "capture/record_local_version.h"
#include "history/documents/document_load.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

class BackupCommandsTest : public CommandsTest {
 protected:
  BackupCommandsTest() { env_.state->services->record_activity = activity_recorder(); }

  // Writes drives.json with `drives` (each gets the record's required keys).
  void write_drives(std::vector<nlohmann::json> drives) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& d : drives) {
      d["status"] = "offline";
      d["createdAtMs"] = 1;
      d["updatedAtMs"] = 1;
      list.push_back(d);
    }
    put(root_.path() / "drives.json", nlohmann::json({{"v", 1}, {"drives", list}}).dump());
  }
  nlohmann::json local_drive(const std::string& id) const {
    return {{"id", id}, {"name", "작업 " + id}, {"type", "local"}, {"localMountPath", work_.path().string()}};
  }
  void put_work(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories((work_.path() / name).parent_path());
    put(work_.path() / name, bytes);
  }
  // A capture of the working file with `reason`.
  history::RecentFileItem capture(const std::string& drive_id, const std::string& name, const std::string& reason) {
    capture::RecordVersionRequest request;
    request.drive_id = drive_id;
    request.file_name = name;
    request.reason = reason;
    request.source_path = work_.path() / name;
    auto recorded = capture::record_local_version(*env_.state, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    return recorded.ok() ? recorded->item : history::RecentFileItem{};
  }
  std::vector<history::LocalHistoryVersion> versions_of(const std::string& drive_id, const std::string& name) {
    auto doc = history::local_history_load(root_.path(), drive_id, name);
    return doc.ok() ? doc->versions : history::LocalHistoryVersions{};
  }
  // The activity entries of `kind`, newest first.
  std::vector<nlohmann::json> activity_of(const std::string& kind) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : ok("activity_list", nlohmann::json::object())) {
      if (entry["kind"] == kind) found.push_back(entry);
    }
    return found;
  }

  TempFolder work_;
};

}  // namespace kelvo::testing
