// Moving the history to another folder, second step: copying the planned entries,
// each verified by size and SHA-256, with retries, on a few workers of the copy's own,
// and the progress events "history-folder-migrate-progress" {"filesDone", "bytesDone"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <vector>

#include "base/io_error.h"
#include "core/services.h"
#include "history/location/history_migration_plan.h"

namespace kelvo::history {

// What a copied entry holds: a file's size and SHA-256, or a link's target (size 0).
struct CopiedDigest {
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters
  std::filesystem::path link_target;
  bool operator==(const CopiedDigest&) const = default;
};

// The size and SHA-256 of the regular file at `file` (opened without following a final
// link and without blocking; anything else is "not_a_regular_file").
IoResult<CopiedDigest> file_sha256(const std::filesystem::path& file);

// A fault seam for tests, installed with services.provide<HistoryCopyFaults>():
// `before_read` is asked before each attempt to read a source file (an error makes that
// attempt fail with it); `after_write` runs on each written copy before it is verified.
struct HistoryCopyFaults {
  std::function<std::optional<IoError>(const std::filesystem::path& source)> before_read;
  std::function<void(const std::filesystem::path& destination)> after_write;
};

// The progress of one copy: counters (saturating) and the throttle, each under its own
// mutex. An event goes out for the first file, every 25th and whenever 400 ms have
// passed on the services' clock since the previous one (the clock starts at
// construction, when the initial event with both counts 0 is sent).
class HistoryCopyProgress {
 public:
  explicit HistoryCopyProgress(const Services& services);
  // Counts one copied entry of `bytes` and sends an event when the throttle allows.
  void add(uint64_t bytes);

 private:
  const Services& services_;
  std::mutex counters_mutex_;
  uint64_t files_done_ = 0;
  uint64_t bytes_done_ = 0;
  std::mutex reporter_mutex_;
  std::chrono::steady_clock::time_point last_event_;
};

// Copies one entry: the parent folder is created, a file is copied through a fresh
// descriptor while it is hashed, synced, then read back and compared by size and
// SHA-256 ("history_folder_copy_mismatch" when they differ, "history_folder_same" when
// the destination is the source file itself); a link is made again with the same
// target. Five attempts, 300, 600, 900 and 1200 ms apart on the services' clock, the
// destination removed before each retry. The digest of what was copied, or the last
// attempt's error.
IoResult<CopiedDigest> copy_history_item(const HistoryCopyItem& item, const Services& services);

// Copies every entry of `plan` (one on the calling thread, more on 2 to 6 worker threads
// of this call, joined before it returns), counting each into `progress`. The first
// failure ends the copy (entries not yet started are skipped); so does a stop request
// ("history_folder_migration_cancelled"). Entries already copied stay. On success,
// `digests` holds each entry's digest, in plan order.
IoStatus copy_history_plan(const HistoryCopyPlan& plan, const Services& services, HistoryCopyProgress& progress,
                           std::stop_token stop, std::vector<CopiedDigest>& digests);

}  // namespace kelvo::history
