// A timeline archive on a temporary data root (archive_test_fixture.h), filled through
// the archive's own writers, for the query tests. Local time is UTC while a test runs, so period keys
// and day ranges are the UTC ones.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_database.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "base/atomic_file.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/records/local_history_version.h"
#include "archive_test_fixture.h"

namespace kelvo::testing {

// 2025-03-09 00:00:00 UTC, and the length of an hour and a day.
inline constexpr int64_t kArchiveDay0Ms = 1741478400000;
inline constexpr int64_t kArchiveHourMs = 3600000;
inline constexpr int64_t kArchiveDayMs = 24 * kArchiveHourMs;

// Writes the drive registry of the data root at `root`: local drives (id, name), online.
inline void register_local_drives(const std::filesystem::path& root,
                                  const std::vector<std::pair<std::string, std::string>>& drives) {
  DrivesFile file;
  for (const auto& [id, name] : drives) {
    Drive d;
    d.id = id;
    d.name = name;
    d.type = "local";
    d.status = "online";
    file.drives.push_back(d);
  }
  ASSERT_TRUE(write_file_atomic_at(root / "drives.json", drives_file_to_pretty_json(file)).ok());
}

class ArchiveQueryTest : public ArchiveTest {
 protected:
  // A version with an id, a time and the usual reason.
  static history::LocalHistoryVersion archive_version(std::string id, int64_t ts_ms) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = static_cast<uint64_t>(ts_ms);
    v.reason = "saved";
    v.size_bytes = 1000;
    v.snapshot_rel = "History/local/d/f/" + v.id + ".psd";
    return v;
  }

  // Writes the versions of one file through the archive writers, in one transaction.
  void archive_versions(const std::string& drive_id, const std::string& file_name,
                        const std::vector<history::LocalHistoryVersion>& versions,
                        std::optional<std::string> drive_name = std::nullopt,
                        std::optional<std::string> stable_file_id = std::nullopt) {
    archive::ArchiveFileInfo file{drive_id, file_name, std::move(stable_file_id), std::move(drive_name)};
    auto session = archive::open_archive_session(state_);
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto written = archive::in_archive_transaction(session->conn, [&]() -> IoStatus {
      for (const auto& v : versions) {
        if (auto one = archive::timeline_archive_insert_version(session->conn, file, v); !one.ok()) return one;
      }
      return {};
    });
    ASSERT_TRUE(written.ok()) << written.error().message;
  }

  void archive_one(const std::string& drive_id, const std::string& file_name, history::LocalHistoryVersion v) {
    archive_versions(drive_id, file_name, {std::move(v)});
  }

  // Registers drives (id, name) in the data root's drive registry.
  void register_drives(const std::vector<std::pair<std::string, std::string>>& drives) {
    register_local_drives(state_.root, drives);
  }

 private:
  ScopedTimeZone utc_zone_{"UTC"};  // the queries' periods are read in UTC
};

}  // namespace kelvo::testing
