// A data folder of the program, its timeline archive filled in this process through the
// archive's own writers and its history documents written as files, and the commands
// run through kelvo-invoke (each call a process of its own). Local time is UTC both
// here and in the invoked processes, so period keys and day ranges are the UTC ones.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "base/record_kit/record_io.h"
#include "core/app_state.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/records/local_history_document.h"
#include "support/process_run.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

// 2024-05-17 00:00:00 UTC and the length of an hour and a day.
inline constexpr int64_t kInvokeDayMs = 1715904000000;
inline constexpr int64_t kInvokeHourMs = 3600000;

class ArchiveInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    state_ = make_app_state(data_root());
  }
  ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return run_process({KELVO_INVOKE_PATH, name, args.dump()},
                       {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(), "HOME=" + home_.path().string(),
                        "KELVO_INVOKE_MEMORY_KEYRING=1", "TZ=UTC"},
                       home_.path());
  }
  // The answer of a call that must succeed (null JSON when it did not).
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << " " << args.dump() << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // The error text of a call that must fail.
  std::string refusal(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 1) << name << " " << args.dump() << ": " << run.out;
    if (!run.err.empty() && run.err.back() == '\n') run.err.pop_back();
    return run.err;
  }

  std::filesystem::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  std::filesystem::path local_history_folder() const { return history_root(data_root()) / "local"; }

  // A version with an id, a time and the usual reason.
  static history::LocalHistoryVersion invoke_version(std::string id, int64_t ts_ms) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = static_cast<uint64_t>(ts_ms);
    v.reason = "saved";
    v.size_bytes = 1000;
    v.snapshot_rel = "History/local/d/f/" + v.id + ".psd";
    return v;
  }

  // Indexes the versions of one file in the archive, in one transaction.
  void index_versions(const std::string& drive_id, const std::string& file_name,
                      const std::vector<history::LocalHistoryVersion>& versions) {
    archive::ArchiveFileInfo file{drive_id, file_name, std::nullopt, std::nullopt};
    auto session = archive::open_archive_session(*state_);
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto written = archive::in_archive_transaction(session->conn, [&]() -> IoStatus {
      for (const auto& v : versions) {
        if (auto one = archive::timeline_archive_insert_version(session->conn, file, v); !one.ok()) return one;
      }
      return {};
    });
    ASSERT_TRUE(written.ok()) << written.error().message;
  }

  // Writes a history document as the file <local>/<drive folder>/<file folder>/history.json.
  void write_document(const std::string& drive_folder, const std::string& file_folder,
                      const history::LocalHistory& doc) {
    put(local_history_folder() / drive_folder / file_folder / "history.json", kit::to_json_compact(doc));
  }

  // Registers one local drive.
  void register_drive(const std::string& id, const std::string& name) {
    Drive drive;
    drive.id = id;
    drive.name = name;
    drive.type = "local";
    drive.status = "online";
    DrivesFile drives;
    drives.drives = {drive};
    ASSERT_TRUE(drives_json_write(data_root(), kDrivesFileRel, drives).ok());
  }

  // The "versionId" of each row, in order.
  static std::vector<std::string> row_ids(const nlohmann::json& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.value("versionId", ""));
    return ids;
  }

  TempFolder home_;
  std::shared_ptr<AppState> state_;

 private:
  ScopedTimeZone utc_zone_{"UTC"};  // the archive written here is read in UTC
};

}  // namespace kelvo::testing
