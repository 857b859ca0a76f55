// Test helpers of the desktop shell's tests: history documents written where the week
// report reads them (and the scoped local time zone they are read in).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/records/local_history_document.h"
#include "support/scoped_time_zone.h"
#include "support/test_files.h"

namespace kelvo::testing {

// A version for a generated history document.
inline history::LocalHistoryVersion shell_test_version(std::string id, uint64_t at_ms, std::string reason,
                                                       uint64_t size_bytes = 0) {
  history::LocalHistoryVersion version;
  version.id = std::move(id);
  version.timestamp_ms = at_ms;
  version.reason = std::move(reason);
  version.size_bytes = size_bytes;
  return version;
}

// Writes `doc` as History/local/<drive_folder>/<file_folder>/history.json of `root`.
inline void write_shell_history_document(const std::filesystem::path& root, const std::string& drive_folder,
                                         const std::string& file_folder, const history::LocalHistory& doc) {
  auto local = resolve_data_path(root, "History/local");
  put(*local / drive_folder / file_folder / "history.json", kit::to_json_pretty(doc));
}

}  // namespace kelvo::testing
