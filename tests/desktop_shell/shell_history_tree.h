// Test helpers of the desktop shell's tests: a local time zone for the length of a
// test, and history documents written where the week report reads them.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/records/local_history_document.h"
#include "support/test_files.h"

namespace kelvo::testing {

// Sets TZ (and tzset) while it lives; the previous value comes back after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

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
